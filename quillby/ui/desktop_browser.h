#pragma once

#include "quillby/mail/oauth.h"

namespace quillby {

// The application's browser for signing in: the user's default browser, through the desktop.
class DesktopBrowser : public BrowserOpener {
public:
    bool open(const QUrl& url) override;
};

} // namespace quillby
