#include "quillby/base/errors.h"

namespace quillby {

QString message_of(const std::exception& e)
{
    const QString text = QString::fromUtf8(e.what());
    if (text.trimmed().isEmpty())
        return QStringLiteral("Неизвестная ошибка");
    return text;
}

} // namespace quillby
