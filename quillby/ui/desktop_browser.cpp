#include "quillby/ui/desktop_browser.h"

#include <QDesktopServices>

namespace quillby {

bool DesktopBrowser::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace quillby
