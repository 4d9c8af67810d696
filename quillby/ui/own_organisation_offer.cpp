#include "quillby/ui/own_organisation_offer.h"

#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/organisations.h"
#include "quillby/base/settings.h"
#include "quillby/ui/message_box.h"

namespace quillby {

bool offer_own_organisation(Database& db, Prompter& prompter, QWidget* parent)
{
    OwnOrganisations own(db);
    if (!own.list().empty())
        return false;
    bool offered = false;
    try {
        offered = Settings(db).flag(SettingKey::OwnOrganisationsOffered);
    } catch (const InvalidValueError&) {
        offered = false; // a value written by hand that is not JSON: not yet asked
    }
    if (offered)
        return false;
    const std::optional<OwnOrganisation> likely = OwnSideTally(db).likely();
    // Without a name the question could not say who; a later document may bring one.
    if (!likely || likely->name.isEmpty())
        return false;
    const bool yes = prompter.question(parent, QStringLiteral("Ваша организация"),
                                       QString(QStringLiteral("Похоже, ваша организация — ") + likely->name +
                                               QStringLiteral(", ИНН ") + likely->inn +
                                               QStringLiteral(". Запомнить?"))) == QMessageBox::Yes;
    db.transaction([&] {
        if (yes)
            own.store({*likely});
        Settings(db).set_flag(SettingKey::OwnOrganisationsOffered, true);
    });
    return yes;
}

} // namespace quillby
