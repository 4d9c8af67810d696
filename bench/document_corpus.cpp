/*
 * Builds a reproducible corpus of made-up Russian business documents with the facts a reader
 * should extract from them, and wraps such documents into raw mails. One seeded generator is
 * passed by reference through a run: it picks the parties and goods, a form builder turns them
 * into a neutral Layout plus the truth, and a writer turns the Layout into file bytes. The
 * exchange XML skips the Layout and yields bytes at once. The draws form one sequence, so adding,
 * removing or reordering a draw changes what is generated after it. Positions are millimetres and
 * amounts are integer kopecks.
 */
#include "document_corpus.h"

#include "documents.h"
#include "legacy_office.h"
#include "scans.h"
#include "utf8_text.h"

#include <QBuffer>
#include <QDate>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QStringConverter>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

namespace quillby::bench {

using quillby::test::S;

namespace {

const QChar NBSP(0x00A0);

// The single source of chance for a run. The functions below take it by reference, so each draw
// moves the state for whoever draws next. The standard distributions may map the same engine
// output differently in another standard library, so equal seeds promise equal corpora only within
// one toolchain.
class Dice {
public:
    explicit Dice(unsigned seed) : m_random(seed) {}
    // Both ends are included, and low must not exceed high. An index into a table of 8 is
    // therefore range(0, 7).
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    // The draw from the engine happens for every p, even 0 or 1, so changing a probability does
    // not by itself shift the draws that follow; changing what the branch draws does.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_random) < p; }
    // An entry listed twice is twice as likely, which is how callers give weights. The list must
    // not be empty, because range(0, -1) breaks the distribution's precondition.
    QString pick(std::initializer_list<const char*> items)
    {
        return S(*(items.begin() + range(0, int(items.size()) - 1)));
    }
    // Returns a reference into the vector passed in. Callers that pass a temporary vector copy the
    // value within the same expression; keeping the reference longer would leave it dangling.
    // Repeated entries act as weights here too.
    template <class T>
    const T& pick(const std::vector<T>& items)
    {
        return items[size_t(range(0, int(items.size()) - 1))];
    }
    // Kept as text because leading zeros matter in tax numbers and accounts: digits(3) may well
    // give "007".
    QString digits(int count)
    {
        QString out;
        for (int i = 0; i < count; ++i)
            out += QChar(u'0' + range(0, 9));
        return out;
    }
    // Raw engine output, used as the seed for the noise of a scan, so that the noise follows the
    // corpus seed as well.
    unsigned next() { return unsigned(m_random()); }

private:
    std::mt19937 m_random;
};

// ---- identities ------------------------------------------------------------------------------------

int check_digit(const QString& digits, std::initializer_list<int> weights)
{
    // Multiplies the leading digits by the weights, then takes the remainder by 11, with a
    // remainder of 10 becoming 0. The text needs at least as many digits as there are weights;
    // digits past them are ignored. For 772812345 with the 10-digit weights the sum is 185, 185 %
    // 11 = 9, so the full number is 7728123459.
    int sum = 0;
    int i = 0;
    for (const int w : weights)
        sum += w * (digits.at(i++).unicode() - u'0');
    return sum % 11 % 10;
}

// Two digits of region, two and five random ones make the nine that the weights cover, and the
// tenth is computed from them. A region code of another length would misalign the weights.
QString inn10(Dice& dice, const QString& region)
{
    QString digits = region + dice.digits(2) + dice.digits(5);
    digits += QChar(u'0' + check_digit(digits, {2, 4, 10, 3, 5, 9, 4, 6, 8}));
    return digits;
}

// Expects exactly ten digits and appends two. The second check digit also covers the first, so the
// two steps can't be swapped. 5018041762 gives a sum of 228, 228 % 11 = 8, then over eleven digits
// 229 % 11 = 9, hence 501804176289.
QString complete_inn12(QString digits)
{
    digits += QChar(u'0' + check_digit(digits, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}));
    digits += QChar(u'0' + check_digit(digits, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}));
    return digits;
}

// Two digits of region and eight random ones are the ten digits that complete_inn12 needs.
QString inn12(Dice& dice, const QString& region)
{
    return complete_inn12(region + dice.digits(8));
}

// The account's control key (position 9) against the bank's БИК, as banks check it: weights 7, 1, 3 over
// the 3 digits taken from the БИК followed by the 20 of the account.
QString keyed_account(const QString& prefix3, QString account)
{
    // The old key must count as zero in the sum, otherwise the result would depend on whatever
    // digit stood there. This also lets callers pass an arbitrary digit in position 9 and call the
    // function again on an account that already has a key.
    account[8] = u'0';
    const QString all = prefix3 + account;
    static const int weights[] = {7, 1, 3};
    int sum = 0;
    // Only the last digit of each product is added. The weights repeat every three digits, counted
    // from the first digit of the prefix, so the prefix must have exactly three digits for the
    // account to meet the right weights.
    for (int i = 0; i < all.size(); ++i)
        sum += (all.at(i).unicode() - u'0') * weights[i % 3] % 10;
    // The key sits at index 11 of the joined text, where the weight is 3, and must bring the sum
    // to a multiple of 10. If the sum ends in 4, then 6 is lacking; 6 * 7 = 42 gives key 2, and 3
    // * 2 = 6 fills the gap. The inner % 10 turns a lack of 10 into 0.
    const int key = (10 - sum % 10) % 10 * 7 % 10; // the key's weight is 3, and 3 * 7 = 21
    account[8] = QChar(u'0' + key);
    return account;
}

// A made-up person in the two cases the forms need: nominative for signatures and names, genitive
// after "в лице". The nominative must be surname, first name and patronymic parted by single
// spaces, as initials() and the XML writer split it by position.
struct Person {
    QString nominative; // "Смирнов Алексей Викторович"
    QString genitive;   // "Смирнова Алексея Викторовича"
    // "Смирнов Алексей Викторович" becomes "Смирнов А. В.". A name of fewer than three words would
    // index past the end of the split list.
    [[nodiscard]] QString initials() const
    {
        const QStringList parts = nominative.split(QLatin1Char(' '));
        return parts.at(0) + QLatin1Char(' ') + parts.at(1).left(1) + QStringLiteral(". ") + parts.at(2).left(1) +
               QLatin1Char('.');
    }
};

// The order matters: own_party() takes entries 4 and 1 as the head and accountant of the user's
// company. Changing the length of the list also changes what the same draws select for other
// companies.
const std::vector<Person>& people()
{
    static const std::vector<Person> all = {
        {S("Смирнов Алексей Викторович"), S("Смирнова Алексея Викторовича")},
        {S("Кузнецова Елена Павловна"), S("Кузнецовой Елены Павловны")},
        {S("Попов Дмитрий Сергеевич"), S("Попова Дмитрия Сергеевича")},
        {S("Васильева Ольга Николаевна"), S("Васильевой Ольги Николаевны")},
        {S("Новиков Андрей Игоревич"), S("Новикова Андрея Игоревича")},
        {S("Морозова Татьяна Викторовна"), S("Морозовой Татьяны Викторовны")},
        {S("Волков Сергей Александрович"), S("Волкова Сергея Александровича")},
        {S("Лебедев Павел Олегович"), S("Лебедева Павла Олеговича")},
        {S("Козлова Наталья Юрьевна"), S("Козловой Натальи Юрьевны")},
        {S("Егоров Михаил Андреевич"), S("Егорова Михаила Андреевича")},
        {S("Орлова Анна Дмитриевна"), S("Орловой Анны Дмитриевны")},
        {S("Зайцев Константин Петрович"), S("Зайцева Константина Петровича")},
        {S("Соловьев Игорь Владимирович"), S("Соловьева Игоря Владимировича")},
        {S("Белова Светлана Геннадьевна"), S("Беловой Светланы Геннадьевны")},
        {S("Тарасов Роман Евгеньевич"), S("Тарасова Романа Евгеньевича")},
        {S("Фролова Ирина Максимовна"), S("Фроловой Ирины Максимовны")},
    };
    return all;
}

// The БИК is text, since the codes here start with a zero. The correspondent account carries a key
// computed from that БИК, so the two have to be changed together.
struct Bank {
    QString name;
    QString city;
    QString bik;
    QString corr;
};

// One side of a document, complete with what a form may print. An ИП has a 12-digit ИНН and an
// empty КПП, a company a 10-digit ИНН and a 9-digit КПП; printing code tests either ip or the
// empty КПП, so the two must agree.
struct Party {
    QString name; // as this document writes it
    QString inn;
    QString kpp; // empty for an ИП
    QString address;
    Bank bank;
    QString account;
    Person head;
    QString head_title; // "Генеральный директор"; "Индивидуальный предприниматель" for an ИП
    Person accountant;
    bool ip = false;
    bool own = false;
    // Gives "7701234567/770101001" for a company and the ИНН alone for an ИП, without a trailing
    // separator.
    [[nodiscard]] QString inn_kpp(const QString& separator = QStringLiteral("/")) const
    {
        return kpp.isEmpty() ? inn : inn + separator + kpp;
    }
    // "ООО «Вектор», ИНН 7701234567, КПП 770101001, 125009, г. Москва, ..."
    [[nodiscard]] QString requisites_line(bool with_address = true) const
    {
        QString out = name + QStringLiteral(", ИНН ") + inn;
        if (!kpp.isEmpty())
            out += QStringLiteral(", КПП ") + kpp;
        if (with_address)
            out += QStringLiteral(", ") + address;
        return out;
    }
};

// Bare names without legal form or quotes; company() adds both. The list is indexed with a draw
// over its current size, so adding a name changes later picks for the same seed.
const QStringList& roots()
{
    static const QStringList all = {
        S("Ромашка"),
        S("Вектор"),
        S("СтройМаркет"),
        S("Северная звезда"),
        S("ТехноСнаб"),
        S("Альфа-Логистик"),
        S("Уральский металл"),
        S("Гарант-Сервис"),
        S("Медиа Плюс"),
        S("ПромТорг"),
        S("Кубань-Агро"),
        S("Невские берега"),
        S("Бизнес Консалт"),
        S("Сибирский лес"),
        S("ИнфоТех"),
        S("Волга-Трейд"),
        S("Стальной профиль"),
        S("Орион"),
        S("Меридиан"),
        S("Партнер-М"),
        S("Клинком"),
        S("Энергосбыт Плюс"),
        S("Чистый город"),
        S("Дельта"),
        S("Балтийская упаковка"),
        S("Профи Учет"),
        S("Эталон"),
        S("Горизонт"),
        S("Инженерные системы"),
        S("Фортуна"),
        S("Ладога"),
        S("Терра"),
        S("Мегаполис"),
        S("СК Восход"),
        S("Зеленая долина"),
        S("Цифровые решения"),
        S("Аквилон"),
        S("Сфера"),
        S("Континент"),
        S("Лидер"),
        S("ТД Магистраль"),
        S("Арсенал-Снаб"),
        S("Офисный мир"),
        S("Полимер Групп"),
    };
    return all;
}

// Style 1 gives straight quotes, 2 curly ones, and other values the angle quotes.
QString quoted(const QString& name, int style)
{
    switch (style) {
    case 1: return QLatin1Char('"') + name + QLatin1Char('"');
    case 2: return QChar(0x201C) + name + QChar(0x201D);
    default: return QChar(0x00AB) + name + QChar(0x00BB);
    }
}

// The table is filled on the first call and then returned by reference; the emptiness check keeps
// a second call from adding the banks again. The order matters for the user's side, which banks
// with entry 0.
const std::vector<Bank>& banks()
{
    static std::vector<Bank> all;
    if (all.empty()) {
        struct Seed {
            const char* name;
            const char* city;
            const char* bik;
        };
        static const Seed seeds[] = {
            {"ПАО СБЕРБАНК", "г. Москва", "044525225"},
            {"АО \"АЛЬФА-БАНК\"", "г. Москва", "044525593"},
            {"Банк ВТБ (ПАО)", "г. Москва", "044525187"},
            {"ПАО \"ПРОМСВЯЗЬБАНК\"", "г. Москва", "044525555"},
            {"АО \"ТБанк\"", "г. Москва", "044525974"},
            {"ФИЛИАЛ \"САНКТ-ПЕТЕРБУРГСКИЙ\" АО \"АЛЬФА-БАНК\"", "г. Санкт-Петербург", "044030786"},
            {"УРАЛЬСКИЙ БАНК ПАО СБЕРБАНК", "г. Екатеринбург", "046577674"},
            {"ООО \"Банк Точка\"", "г. Москва", "044525104"},
            {"АО \"РАЙФФАЙЗЕНБАНК\"", "г. Москва", "044525700"},
            {"ПОВОЛЖСКИЙ БАНК ПАО СБЕРБАНК", "г. Самара", "043601607"},
        };
        for (const Seed& seed : seeds) {
            const QString bik = S(seed.bik);
            // The three digits in front of a correspondent account are "0" and the fifth and sixth
            // digits of the БИК: 044525225 gives "025". Settlement accounts, further down, are
            // keyed with the same three digits.
            const QString corr = keyed_account(QStringLiteral("0") + bik.mid(4, 2),
                                               QStringLiteral("30101810") + QStringLiteral("0000000") + bik.right(3) +
                                                   QStringLiteral("00"));
            // Correspondent accounts end in the БИК's last three digits.
            QString fixed = corr.left(17) + bik.right(3);
            // Replacing the tail changed digits that the key covers, so the key is computed again
            // over the final text. The earlier key is overwritten, not added to.
            all.push_back({S(seed.name), S(seed.city), bik, keyed_account(QStringLiteral("0") + bik.mid(4, 2), fixed)});
        }
    }
    return all;
}

// Index, city and street are drawn independently, so the postal code does not match the city, nor
// does the city match the region in the ИНН. The bounds 7 and 11 are the last indexes of the two
// tables and must follow them if a row is added.
QString address(Dice& dice)
{
    static const char* const cities[] = {"г. Москва",    "г. Санкт-Петербург", "г. Екатеринбург",
                                         "г. Казань",    "г. Новосибирск",     "г. Самара",
                                         "г. Краснодар", "г. Нижний Новгород"};
    static const char* const streets[] = {
        "ул. Тверская",     "ул. Ленина",       "пр-т Мира",     "ул. Садовая",
        "ул. Профсоюзная",  "Ленинградское ш.", "ул. Гагарина",  "наб. Обводного канала",
        "ул. Промышленная", "Варшавское ш.",    "ул. Советская", "ул. Заводская"};
    QString out = QString::number(dice.range(101000, 690000)) + QStringLiteral(", ") + S(cities[dice.range(0, 7)]) +
                  QStringLiteral(", ") + S(streets[dice.range(0, 11)]) + QStringLiteral(", д. ") +
                  QString::number(dice.range(1, 120));
    if (dice.chance(0.4))
        out += QStringLiteral(", стр. ") + QString::number(dice.range(1, 9));
    if (dice.chance(0.5))
        out += (dice.chance(0.5) ? QStringLiteral(", офис ") : QStringLiteral(", пом. ")) +
               QString::number(dice.range(1, 450));
    return out;
}

// Draws a random counterparty. The head is drawn first because an ИП is named after its head. The
// value of kind out of 100 decides the legal form: 0-17 ИП, 18-69 ООО, 70-84 АО, 85-92 ПАО, 93-99
// ЗАО.
Party company(Dice& dice)
{
    static const char* const regions[] = {"77", "78", "50", "66", "16", "54", "63", "23", "52", "47"};
    Party party;
    party.head = dice.pick(people());
    party.accountant = dice.pick(people());
    party.address = address(dice);
    party.bank = dice.pick(banks());
    const QString region = S(regions[dice.range(0, 9)]);
    const int kind = dice.range(0, 99);
    if (kind < 18) {
        // An ИП returns early with kpp left empty, which is what the printing code relies on to
        // leave the КПП out. The name reuses the head's nominative so that the party and the
        // signature agree.
        party.ip = true;
        party.inn = inn12(dice, region);
        party.name = (dice.chance(0.75) ? QStringLiteral("ИП ") : QStringLiteral("Индивидуальный предприниматель ")) +
                     party.head.nominative;
        party.head_title = QStringLiteral("Индивидуальный предприниматель");
        // Eight fixed digits and twelve random ones make the 20 of an account. The first random
        // digit lands in position 9 and is replaced by the key.
        party.account =
            keyed_account(QStringLiteral("0") + party.bank.bik.mid(4, 2), QStringLiteral("40802810") + dice.digits(12));
        return party;
    }
    party.inn = inn10(dice, region);
    // Four digits of the ИНН, two for the reason and "001" make the nine of a КПП: an ИНН starting
    // 7701 gives 770101001 or, less often, 770143001.
    party.kpp =
        party.inn.left(4) + (dice.chance(0.85) ? QStringLiteral("01") : QStringLiteral("43")) + QStringLiteral("001");
    party.account =
        keyed_account(QStringLiteral("0") + party.bank.bik.mid(4, 2), QStringLiteral("40702810") + dice.digits(12));
    party.head_title = QStringLiteral("Генеральный директор");
    const QString root = roots().at(dice.range(0, int(roots().size()) - 1));
    // Seven times in ten the name gets angle quotes; otherwise straight or curly ones with equal
    // odds.
    const int quotes = dice.range(0, 9) < 7 ? 0 : dice.range(1, 2);
    // Whether the legal form is spelled out. The draw is made for ЗАО too, though that form has
    // just the short spelling here.
    const bool full = dice.chance(0.15);
    QString form;
    if (kind < 70)
        form = full ? QStringLiteral("Общество с ограниченной ответственностью") : QStringLiteral("ООО");
    else if (kind < 85)
        form = full ? QStringLiteral("Акционерное общество") : QStringLiteral("АО");
    else if (kind < 93)
        form = full ? QStringLiteral("Публичное акционерное общество") : QStringLiteral("ПАО");
    else
        form = QStringLiteral("ЗАО");
    party.name = form + QLatin1Char(' ') + quoted(root, quotes);
    return party;
}

// The user's side: one of corpus_own_organisations(), written one of the ways senders write it.
Party own_party(Dice& dice)
{
    // Unlike company(), the identity here is fixed and only the choice of organisation and the
    // spelling of its name are drawn. The head set first serves the company; the ИП branch
    // replaces it, while accountant and bank stay the same for both.
    Party party;
    party.own = true;
    party.head = people().at(4);
    party.accountant = people().at(1);
    party.bank = banks().at(0);
    if (dice.chance(0.85)) {
        // Must stay equal to the first ИНН of corpus_own_organisations(), which is written into
        // the truth as the user's own; otherwise the user's side would look like a stranger. Its
        // last digit is the valid check digit for the nine before it.
        party.inn = QStringLiteral("7728123459");
        party.kpp = QStringLiteral("772801001");
        party.address = QStringLiteral("117342, г. Москва, ул. Профсоюзная, д. 65, корп. 1, офис 308");
        party.account = QStringLiteral("40702810938000012345");
        party.head_title = QStringLiteral("Генеральный директор");
        // Six draws of ten give the spelling listed in corpus_own_organisations(), two use
        // straight quotes and two the full legal form. The ИНН stays the same, so it is what ties
        // the spellings together.
        const int style = dice.range(0, 9);
        party.name = style < 6   ? QStringLiteral("ООО «Офис-Тест»")
                     : style < 8 ? QStringLiteral("ООО \"Офис-Тест\"")
                                 : QStringLiteral("Общество с ограниченной ответственностью «Офис-Тест»");
    } else {
        party.ip = true;
        // Taken from the list instead of repeated, because its last two digits are computed there.
        // Entry 1 must therefore remain the ИП.
        party.inn = corpus_own_organisations().at(1).inn;
        party.address = QStringLiteral("141070, Московская обл., г. Королев, ул. Фрунзе, д. 8, кв. 41");
        party.account = QStringLiteral("40802810500000098765");
        party.head = {QStringLiteral("Соколова Марина Андреевна"), QStringLiteral("Соколовой Марины Андреевны")};
        party.head_title = QStringLiteral("Индивидуальный предприниматель");
        party.name = QStringLiteral("ИП Соколова Марина Андреевна");
    }
    // The account literals carry a ninth digit that need not fit the bank, so the key is set here
    // for both branches. For the company's account the weighted digits sum to 69; the key is (10 -
    // 9) * 7 = 7, so the 9 written above becomes 7.
    party.account = keyed_account(QStringLiteral("0") + party.bank.bik.mid(4, 2), party.account);
    return party;
}

// ---- amounts, words, dates --------------------------------------------------------------------------

// Money styles: 0 "12 345,67", 1 the same with U+00A0, 2 "12345.67", 3 "12 345-67", 4 "12345,67".
QString money(qint64 kopecks, int style)
{
    // Expects an amount of zero or more: a negative one would put a minus sign into the kopecks as
    // well. Callers with a signed balance pass its magnitude.
    const QString rubles = QString::number(kopecks / 100);
    // Padded to two digits, so 5 kopecks print as "05" and not as "5", which would read as fifty.
    const QString cents = QString::number(kopecks % 100).rightJustified(2, QLatin1Char('0'));
    if (style == 2)
        return rubles + QLatin1Char('.') + cents;
    if (style == 4)
        return rubles + QLatin1Char(',') + cents;
    // The gap matters beyond looks: the text wrapping splits at plain spaces, so an amount with
    // U+00A0 stays in one piece within a paragraph, while one with plain spaces may be broken
    // across lines.
    const QChar gap = style == 1 ? NBSP : QChar(u' ');
    QString grouped;
    for (qsizetype i = 0; i < rubles.size(); ++i) {
        // A gap goes before a digit when the digits left, itself included, are a multiple of
        // three. In "12345" that holds at index 2, with three left, giving "12 345"; the test on i
        // avoids a gap in front of "123".
        if (i > 0 && (rubles.size() - i) % 3 == 0)
            grouped += gap;
        grouped += rubles.at(i);
    }
    return grouped + (style == 3 ? QLatin1Char('-') : QLatin1Char(',')) + cents;
}

// The form used in the truth: no grouping, a dot and two decimals, whatever style the document
// itself prints.
QString plain_amount(qint64 kopecks)
{
    return money(kopecks, 2);
}

// Picks the Russian noun form for a count. The teens are tested first, because 11 to 14 take the
// "many" form although their last digit suggests otherwise: 21 takes "one", 3 takes "few", 12 and
// 112 take "many". The count must not be negative.
QString plural(qint64 n, const char* one, const char* few, const char* many)
{
    const qint64 tens = n % 100;
    const qint64 units = n % 10;
    if (tens >= 11 && tens <= 14)
        return S(many);
    if (units == 1)
        return S(one);
    if (units >= 2 && units <= 4)
        return S(few);
    return S(many);
}

// Spells a number from 0 to 999. Zero gives an empty string, so callers skip empty groups. The
// feminine flag affects just 1 and 2, for "одна тысяча" and "две тысячи". The empty table entries
// keep each index equal to its digit.
QString triad(int n, bool feminine)
{
    static const char* const hundreds[] = {"",        "сто",      "двести",  "триста",    "четыреста",
                                           "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот"};
    static const char* const tens[] = {"",          "",           "двадцать",  "тридцать",    "сорок",
                                       "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто"};
    static const char* const teens[] = {"десять",     "одиннадцать", "двенадцать", "тринадцать",   "четырнадцать",
                                        "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать"};
    static const char* const units[] = {"",     "один",  "два",  "три",    "четыре",
                                        "пять", "шесть", "семь", "восемь", "девять"};
    QStringList words;
    if (n / 100)
        words << S(hundreds[n / 100]);
    const int rest = n % 100;
    // 10 to 19 are single words, so they replace both the tens and the units: 215 is "двести
    // пятнадцать".
    if (rest >= 10 && rest < 20) {
        words << S(teens[rest - 10]);
    } else {
        if (rest / 10)
            words << S(tens[rest / 10]);
        const int unit = rest % 10;
        if (unit == 1 && feminine)
            words << QStringLiteral("одна");
        else if (unit == 2 && feminine)
            words << QStringLiteral("две");
        else if (unit)
            words << S(units[unit]);
    }
    return words.join(QLatin1Char(' '));
}

// "Двенадцать тысяч триста сорок пять рублей 67 копеек"
QString rubles_in_words(qint64 kopecks)
{
    // Splits the rubles into groups of three digits. Anything from a billion rubles up would lose
    // its leading digits to the % 1000, so amounts must stay below that. 1234567 kopecks give 12
    // thousands, 345 ones and 67 kopecks.
    const qint64 rubles = kopecks / 100;
    QStringList words;
    const int millions = int(rubles / 1000000 % 1000);
    const int thousands = int(rubles / 1000 % 1000);
    const int ones = int(rubles % 1000);
    if (millions)
        words << triad(millions, false) << plural(millions, "миллион", "миллиона", "миллионов");
    if (thousands)
        words << triad(thousands, true) << plural(thousands, "тысяча", "тысячи", "тысяч");
    if (ones)
        words << triad(ones, false);
    // With zero rubles no group has added a word, so "ноль" is put in. The noun that follows is
    // chosen by the whole number of rubles: 12000 takes "рублей" even though its last group is
    // empty.
    if (rubles == 0)
        words << QStringLiteral("ноль");
    words << plural(rubles, "рубль", "рубля", "рублей");
    QString out = words.join(QLatin1Char(' '));
    out[0] = out.at(0).toUpper();
    const qint64 cents = kopecks % 100;
    return out + QLatin1Char(' ') + QString::number(cents).rightJustified(2, QLatin1Char('0')) + QLatin1Char(' ') +
           plural(cents, "копейка", "копейки", "копеек");
}

// "Сто двадцать тысяч" (rubles only, for a contract's price in brackets)
QString whole_rubles_in_words(qint64 kopecks)
{
    // Rounds down to whole rubles first, so the text is sure to end in a ruble noun, "00" and a
    // kopeck noun, three words that the next steps cut off.
    const QString words = rubles_in_words(kopecks - kopecks % 100);
    // Searches for the last space, then for the one before it. In "Сто двадцать тысяч рублей 00
    // копеек" that is the space in front of "00", so the kopecks go, and the return line then
    // drops "рублей". The contract text writes "рублей" itself after the bracket.
    const qsizetype cut = words.lastIndexOf(QLatin1Char(' '), words.lastIndexOf(QLatin1Char(' ')) - 1);
    const QString without_kopecks = words.left(cut);
    return without_kopecks.left(without_kopecks.lastIndexOf(QLatin1Char(' ')));
}

// Months count from 1 to 12, as QDate gives them; the invalid date's month 0 would read before the
// table.
QString month_genitive(int month)
{
    static const char* const names[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    return S(names[month - 1]);
}

// Date styles: 0 "05.12.2026", 1 "05.12.2026 г.", 2 "5 декабря 2026 г.", 3 "«05» декабря 2026 г.",
// 4 "05 декабря 2026 г."
QString date_text(const QDate& date, int style)
{
    // Style 0 and unknown styles share the default branch. The "г." ending is part of the text;
    // the waybill swaps it for "года" after the call.
    switch (style) {
    case 1: return date.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" г.");
    case 2:
        return QString::number(date.day()) + QLatin1Char(' ') + month_genitive(date.month()) + QLatin1Char(' ') +
               QString::number(date.year()) + QStringLiteral(" г.");
    case 3:
        return QChar(0x00AB) + date.toString(QStringLiteral("dd")) + QChar(0x00BB) + QLatin1Char(' ') +
               month_genitive(date.month()) + QLatin1Char(' ') + QString::number(date.year()) + QStringLiteral(" г.");
    case 4:
        return date.toString(QStringLiteral("dd")) + QLatin1Char(' ') + month_genitive(date.month()) +
               QLatin1Char(' ') + QString::number(date.year()) + QStringLiteral(" г.");
    default: return date.toString(QStringLiteral("dd.MM.yyyy"));
    }
}

QString numeric_date(const QDate& date)
{
    return date.toString(QStringLiteral("dd.MM.yyyy"));
}

// The day stops at 28, so any month, February included, gives a valid date without a check.
QDate some_date(Dice& dice)
{
    return QDate(dice.chance(0.8) ? 2026 : 2025, dice.range(1, 12), dice.range(1, 28));
}

// Document numbers as accounting programs and people write them.
QString document_number(Dice& dice)
{
    // Half of the draws give the bare number, a fifth the "А-" form, and a tenth each the
    // zero-padded, slashed and prefixed ones. With n = 57 these are "57", "А-57", "0000-000057",
    // "57/3" and "УТ-00057". The slash is why file names made from titles pass through
    // safe_name().
    const int n = dice.range(1, 2999);
    switch (dice.range(0, 9)) {
    case 0:
    case 1: return QStringLiteral("А-") + QString::number(n);
    case 2: return QStringLiteral("0000-") + QString::number(n).rightJustified(6, QLatin1Char('0'));
    case 3: return QString::number(n) + QLatin1Char('/') + QString::number(dice.range(1, 9));
    case 4: return dice.pick({"УТ-", "БП-", "ЦБ-", "КА-"}) + QString::number(n).rightJustified(5, QLatin1Char('0'));
    default: return QString::number(n);
    }
}

// One priced line. The money fields are whole kopecks and tied together: sum is quantity times
// price, vat is the rounded tax on sum, and total is sum plus vat. Forms add these fields up and
// do not compute the tax on a line again.
struct Item {
    QString name;
    QString unit;
    QString okei;
    qint64 quantity; // thousandths are never needed: whole units
    qint64 price;    // kopecks, without VAT when the form shows VAT apart
    qint64 sum;
    qint64 vat;
    qint64 total;
};

// One row of the price list. The unit code is text because of leading zeros, as in "006". Both
// price bounds can be drawn.
struct Goods {
    const char* name;
    const char* unit;
    const char* okei;
    int low;
    int high; // price range in rubles
};

// Names with quotes, brackets and sizes are deliberate test material for the XML escaping and the
// wrapping. The table must hold at least as many rows as the largest number of lines a form asks
// for, which is 6.
const Goods GOODS[] = {
    {"Бумага офисная А4 SvetoCopy, 500 л.", "пач", "778", 290, 420},
    {"Картридж лазерный HP 59A (CF259A)", "шт", "796", 3900, 9800},
    {"Кресло офисное \"Бюрократ CH-868\"", "шт", "796", 6500, 14500},
    {"Профиль стальной 40х20х2, 6 м", "шт", "796", 780, 1450},
    {"Кабель ВВГнг-LS 3х2,5", "м", "006", 65, 140},
    {"Вода питьевая 19 л", "шт", "796", 250, 450},
    {"Перчатки нитриловые, уп. 100 шт.", "уп", "778", 550, 990},
    {"Монитор 27\" Philips 273V7", "шт", "796", 14500, 23900},
    {"Доска обрезная 50х150х6000", "м3", "113", 16000, 24000},
    {"Краска фасадная белая, 14 кг", "шт", "796", 2900, 5400},
    {"Пленка стрейч 500 мм х 17 мкм", "рул", "736", 390, 690},
    {"Коробка картонная 600х400х400", "шт", "796", 75, 160},
};

const Goods SERVICES[] = {
    {"Абонентское обслуживание 1С за март", "мес", "362", 4500, 18000},
    {"Услуги по доставке груза", "усл", "876", 1800, 15000},
    {"Техническое обслуживание кондиционеров", "усл", "876", 3000, 12000},
    {"Аренда нежилого помещения", "мес", "362", 35000, 180000},
    {"Консультационные услуги по налогообложению", "ч", "356", 2500, 6000},
    {"Вывоз твердых коммунальных отходов", "усл", "876", 2200, 9000},
    {"Уборка офисных помещений", "усл", "876", 8000, 42000},
    {"Разработка дизайна упаковки", "усл", "876", 25000, 120000},
    {"Услуги связи и доступа в интернет", "мес", "362", 1500, 9000},
    {"Ремонт оргтехники", "усл", "876", 1200, 7500},
};

// Lines of a document: VAT at `rate` percent (0: no VAT) on the sum without it.
std::vector<Item> items(Dice& dice, bool services, int rate, int count)
{
    // Returns count lines with different goods. The amounts are computed here once, so that the
    // printed table, the totals and the truth start from the same kopecks.
    std::vector<Item> out;
    std::vector<int> used;
    for (int i = 0; i < count; ++i) {
        const int n = services ? int(std::size(SERVICES)) : int(std::size(GOODS));
        int pick = dice.range(0, n - 1);
        // A row already taken moves on to the next free one, wrapping round at the end. Should
        // count exceed the size of the table, no free row would be left and the loop would not
        // end.
        while (std::find(used.begin(), used.end(), pick) != used.end())
            pick = (pick + 1) % n;
        used.push_back(pick);
        const Goods& g = services ? SERVICES[pick] : GOODS[pick];
        Item item;
        item.name = S(g.name);
        item.unit = S(g.unit);
        item.okei = S(g.okei);
        item.quantity = services ? dice.range(1, 3) : dice.range(1, 60);
        // Whole rubles in half of the cases, with odd kopecks added in the rest, so that rounding
        // in the later sums gets exercised.
        item.price = qint64(dice.range(g.low, g.high)) * 100 + (dice.chance(0.5) ? dice.range(0, 99) : 0);
        item.sum = item.quantity * item.price;
        // Integer rounding, half up: 333 kopecks at 20 percent give (6660 + 50) / 100 = 67. At
        // rate 0 the result is 50 / 100 = 0.
        item.vat = (item.sum * rate + 50) / 100;
        item.total = item.sum + item.vat;
        out.push_back(item);
    }
    return out;
}

// ---- layout ----------------------------------------------------------------------------------------

enum class Align { Left, Right, Center };

// A piece of text at a position. What x means depends on align, so a writer must look at align
// before it compares the positions of two cells. The optional number is read by the three
// spreadsheet writers; the others print the text.
struct Cell {
    double x = 0; // mm from the left margin; the right edge for Right, the middle for Center
    QString text;
    Align align = Align::Left;
    std::optional<double> number; // the value an XLSX stores instead of the text
};

// One row of cells with a common font. A Line without cells is a vertical gap, and the writers
// turn it into an empty line, paragraph or row.
struct Line {
    std::vector<Cell> cells;
    double size = 9; // points
    bool bold = false;
    double space_before = 0; // mm
    bool table = false;      // a row of a table: ruled, and a table row in DOCX
    bool stamp = false;      // the signatures: a scan's stamp lands here
};

// The neutral form of a document that the writers share. Forced page breaks are honoured by the
// two PDF writers; the word processor and spreadsheet writers pass over them, as they do the font
// sizes.
struct Layout {
    bool landscape = false;
    std::vector<Line> lines;
    std::vector<size_t> page_breaks; // indexes of lines that start a new page

    // The reference points into the vector, so it is good just until the next line is added.
    Line& add(Line line)
    {
        lines.push_back(std::move(line));
        return lines.back();
    }
    void text(const QString& text, double size = 9, bool bold = false, double space_before = 0)
    {
        Line line;
        line.cells.push_back({0, text});
        line.size = size;
        line.bold = bold;
        line.space_before = space_before;
        add(line);
    }
    // The position is taken from width() at the time of the call, so landscape has to be set
    // before the first centred line.
    void centred(const QString& text, double size, bool bold, double space_before = 0)
    {
        Line line;
        line.cells.push_back({width() / 2, text, Align::Center});
        line.size = size;
        line.bold = bold;
        line.space_before = space_before;
        add(line);
    }
    // Marks the line as part of a table: the painter draws a rule above it and DOCX gathers
    // neighbouring rows into one table.
    void row(std::vector<Cell> cells, double size = 8, bool bold = false)
    {
        Line line;
        line.cells = std::move(cells);
        line.size = size;
        line.bold = bold;
        line.table = true;
        add(line);
    }
    void cells(std::vector<Cell> cells, double size = 9, bool bold = false, double space_before = 0)
    {
        Line line;
        line.cells = std::move(cells);
        line.size = size;
        line.bold = bold;
        line.space_before = space_before;
        add(line);
    }
    // Adds a Line with no cells. In a painted PDF it takes the given space plus the height of one
    // empty 9-point line, so gap(2) moves down by clearly more than 2 mm.
    void gap(double mm)
    {
        Line line;
        line.space_before = mm;
        add(line);
    }
    // Stores the index that the next added line will get. The call therefore belongs before the
    // line that should open the page, and has no effect if nothing follows.
    void new_page() { page_breaks.push_back(lines.size()); }
    // The printable width of A4 in mm: 297 or 210 less 30. The painter starts 12 mm from the left
    // edge, which leaves 18 mm on the right.
    [[nodiscard]] double width() const { return landscape ? 267 : 180; }
};

// The x given is the right edge of the text. Figures pass their value as number so that a
// spreadsheet can store it as such; a quantity or amount without it is stored as text.
Cell right(double x, const QString& text, std::optional<double> number = std::nullopt)
{
    return {x, text, Align::Right, number};
}

Cell left(double x, const QString& text)
{
    return {x, text, Align::Left, std::nullopt};
}

// Draws a layout with QPainter on a PDF writer or a picture. Cells wrap within their column.
class Painter {
public:
    // The dots per mm and the page height must describe the device behind the QPainter and the
    // orientation of the layout, as neither is checked against it. The QPainter is held by
    // reference and has to outlive this object.
    Painter(QPainter& painter, double dots_per_mm, const QString& family, double page_height_mm)
        : m_painter(painter), m_dpm(dots_per_mm), m_family(family), m_height(page_height_mm)
    {
    }

    // Returns the top (dots) of the line marked for the stamp, or -1. next_page starts a new sheet; when it
    // returns false, the rest is left off.
    double paint(const Layout& layout, const std::function<bool()>& next_page)
    {
        const double margin = 12;
        // Kept in mm and turned into dots at the moment of drawing, so the same layout breaks into
        // pages in nearly the same way at any resolution.
        double y = margin;
        double stamp_y = -1;
        for (size_t i = 0; i < layout.lines.size(); ++i) {
            const Line& line = layout.lines[i];
            const bool forced =
                std::find(layout.page_breaks.begin(), layout.page_breaks.end(), i) != layout.page_breaks.end();
            QFont font(m_family);
            // Turns points into dots: a 9-point line at 600 dpi is 9 / 72 * 600 = 75 pixels, at
            // 200 dpi 25. Setting pixels makes the size independent of the device's own idea of
            // its resolution. At least 1, because Qt refuses a pixel size of 0.
            font.setPixelSize(std::max(1, int(std::lround(line.size * 25.4 / 72 * m_dpm))));
            font.setBold(line.bold);
            m_painter.setFont(font);
            const QFontMetricsF metrics(font, m_painter.device());
            const double line_mm = metrics.height() / m_dpm * 1.08;
            // Wrap each cell to the room before the next cell.
            std::vector<QStringList> wrapped;
            size_t tallest = 1;
            for (size_t c = 0; c < line.cells.size(); ++c) {
                const Cell& cell = line.cells[c];
                double room = layout.width() - cell.x;
                // A left cell with a neighbour must stop before it. The start of a right-aligned
                // or centred neighbour is unknown until it is measured, so its text is taken to
                // begin 22 mm before its x. A name at 8 next to a figure ending at 118 gets 118 -
                // 22 - 8 - 2 = 86 mm, and the floor of 10 mm keeps narrow columns usable.
                if (cell.align == Align::Left && c + 1 < line.cells.size()) {
                    const Cell& next = line.cells[c + 1];
                    const double next_start = next.align == Align::Left ? next.x : next.x - 22;
                    room = std::max(10.0, next_start - cell.x - 2);
                }
                // Only left-aligned cells wrap. Figures and centred headings stay on one line
                // whatever their length, so the forms must leave room for them.
                wrapped.push_back(cell.align == Align::Left ? wrap(cell.text, room * m_dpm, metrics)
                                                            : QStringList{cell.text});
                tallest = std::max(tallest, size_t(wrapped.back().size()));
            }
            // The whole height the line will take, set by its tallest cell. It is needed before
            // drawing, because a line is moved to the next page as a whole and not split.
            const double height = line.space_before + line_mm * double(tallest) + (line.table ? 0.6 : 0.3);
            // The sheet changes before the line is drawn, so when next_page refuses, neither this
            // line nor those after it appear. A line taller than a page is still drawn on the
            // fresh sheet and runs off its end.
            if (forced || y + height > m_height - margin) {
                if (!next_page())
                    break;
                y = margin;
            }
            // The space before a line is also applied at the top of a new page. It is part of
            // height, which is why it is taken off again at the end of the loop.
            y += line.space_before;
            // In dots, and relative to the sheet the line is on. If several lines were marked, the
            // last would win.
            if (line.stamp)
                stamp_y = y * m_dpm;
            // The rule goes above the row, over the full width of the layout, so the last row of a
            // table has none beneath it. The extra padding given to table rows keeps it clear of
            // the text before.
            if (line.table) {
                m_painter.setPen(QPen(Qt::black, std::max(1.0, 0.15 * m_dpm)));
                m_painter.drawLine(QPointF(margin * m_dpm, (y - 0.2) * m_dpm),
                                   QPointF((margin + layout.width()) * m_dpm, (y - 0.2) * m_dpm));
            }
            m_painter.setPen(Qt::black);
            for (size_t c = 0; c < line.cells.size(); ++c) {
                const Cell& cell = line.cells[c];
                for (qsizetype k = 0; k < wrapped[c].size(); ++k) {
                    const QString& part = wrapped[c].at(k);
                    const double w = metrics.horizontalAdvance(part);
                    double x = (margin + cell.x) * m_dpm;
                    if (cell.align == Align::Right)
                        x -= w;
                    else if (cell.align == Align::Center)
                        x -= w / 2;
                    // drawText places the baseline, not the top of the text, so the font's ascent
                    // is added to the top of the k-th wrapped line.
                    m_painter.drawText(QPointF(x, (y + line_mm * double(k)) * m_dpm + metrics.ascent()), part);
                }
            }
            y += height - line.space_before;
        }
        return stamp_y;
    }

private:
    // Greedy wrapping at plain spaces. A single word wider than the room stays whole on its own
    // line and runs over, and empty text comes back as one empty line.
    static QStringList wrap(const QString& text, double room, const QFontMetricsF& metrics)
    {
        if (metrics.horizontalAdvance(text) <= room)
            return {text};
        QStringList out;
        QString current;
        for (const QString& word : text.split(QLatin1Char(' '))) {
            const QString tried = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
            if (!current.isEmpty() && metrics.horizontalAdvance(tried) > room) {
                out << current;
                current = word;
            } else {
                current = tried;
            }
        }
        if (!current.isEmpty())
            out << current;
        return out;
    }

    QPainter& m_painter;
    double m_dpm;
    QString m_family;
    double m_height;
};

QByteArray painted_pdf(const Layout& layout, const QString& family, const QString& title)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer and the painter live in this inner block so that they are destroyed before
        // bytes is returned. The painter, declared later, goes first, which ends the drawing and
        // lets the PDF be completed in the buffer.
        QPdfWriter writer(&buffer);
        // Has to match the 600 / 25.4 dots per mm handed to the drawer below; changing one alone
        // would scale the page content.
        writer.setResolution(600);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("1С:Предприятие 8.3"));
        // Margins are zero, so the painter's origin is the corner of the paper. The drawer adds
        // its own margin, and a second one here would push text off the sheet.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4),
                                         layout.landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0)));
        QPainter painter(&writer);
        // The height is that of the turned sheet: 210 mm in landscape. The page callback asks the
        // writer for a new page, which succeeds in the normal case, so long forms run on over
        // several pages.
        Painter drawer(painter, 600 / 25.4, family, layout.landscape ? 210 : 297);
        (void)drawer.paint(layout, [&] { return writer.newPage(); });
    }
    return bytes;
}

// The monospaced builder's page: 80 columns, cells placed at their share of the width.
QByteArray mono_pdf(const Layout& layout)
{
    const int columns = 80;
    // Columns per mm, 80 / 180 = 0.44 for a portrait sheet: a cell at 100 mm starts in column 44.
    // Callers send portrait layouts here, as the wide forms have more columns than 80 characters
    // can hold.
    const double per_mm = columns / layout.width();
    QStringList pages;
    QStringList lines;
    // Closes the page collected so far and starts the next. The callers check that there are
    // lines, so no empty page is produced.
    auto flush = [&] {
        pages << lines.join(QLatin1Char('\n'));
        lines.clear();
    };
    for (size_t i = 0; i < layout.lines.size(); ++i) {
        const Line& line = layout.lines[i];
        if (std::find(layout.page_breaks.begin(), layout.page_breaks.end(), i) != layout.page_breaks.end() &&
            !lines.isEmpty())
            flush();
        // Small gaps vanish in a text page; from 3 mm up they become an empty line. A Line without
        // cells adds one more below, since at least one text line is written for each.
        if (line.space_before >= 3)
            lines << QString();
        // Each cell as wrapped pieces in its column.
        std::vector<QStringList> pieces;
        std::vector<int> starts;
        for (size_t c = 0; c < line.cells.size(); ++c) {
            const Cell& cell = line.cells[c];
            int start = int(std::lround(cell.x * per_mm));
            int room = columns - start;
            // The same rule as in the painted version, but counted in characters and with 20 mm
            // assumed for a neighbour that is not left-aligned. At least 6 characters are left,
            // even if this makes cells meet; the overlap is dealt with when the lines are put
            // together.
            if (cell.align == Align::Left && c + 1 < line.cells.size()) {
                const Cell& next = line.cells[c + 1];
                const int next_start = int(std::lround((next.align == Align::Left ? next.x : next.x - 20) * per_mm));
                room = std::max(6, next_start - start - 1);
            }
            QStringList parts;
            if (cell.align == Align::Left) {
                QString current;
                for (const QString& word : cell.text.split(QLatin1Char(' '))) {
                    const QString tried = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
                    if (!current.isEmpty() && tried.size() > room) {
                        parts << current;
                        current = word;
                    } else {
                        current = tried;
                    }
                }
                // Added even when empty, so an empty cell still has one piece and keeps its place
                // in the vectors, which are read by cell index.
                parts << current;
            } else {
                parts << cell.text;
                // Right-aligned text begins its own length before the position, centred text half
                // of it. Long text could begin before the page, hence the limit to 0 when the
                // start is stored.
                start = cell.align == Align::Right ? start - int(cell.text.size()) : start - int(cell.text.size()) / 2;
            }
            pieces.push_back(parts);
            starts.push_back(std::max(0, start));
        }
        size_t tallest = 1;
        for (const QStringList& parts : pieces)
            tallest = std::max(tallest, size_t(parts.size()));
        for (size_t k = 0; k < tallest; ++k) {
            QString out;
            for (size_t c = 0; c < pieces.size(); ++c) {
                if (qsizetype(k) >= pieces[c].size())
                    continue;
                // A cell whose column is already covered by the text before it moves right, one
                // space after that text. The columns may then shift, but words do not run together
                // or get lost.
                int at = starts[c];
                if (!out.isEmpty() && at < out.size() + 1)
                    at = int(out.size()) + 1;
                out = out.leftJustified(at, QLatin1Char(' ')) + pieces[c].at(qsizetype(k));
            }
            lines << out;
            // A page takes 58 lines. The test runs after each text line, so a row with several
            // wrapped lines may be split between two pages, unlike in the painted PDF.
            if (lines.size() >= 58)
                flush();
        }
    }
    if (!lines.isEmpty())
        flush();
    return test::make_pdf(pages);
}

QByteArray docx(const Layout& layout)
{
    test::DocxDocument document;
    test::DocxTable table;
    // Ends a run of table lines: the collected rows become one table in the body and the list is
    // emptied for the next. Calling it with no rows does nothing, so it can be called before
    // anything that is not a table row.
    auto close_table = [&] {
        if (!table.rows.isEmpty())
            document.body.emplace_back(table);
        table.rows.clear();
    };
    for (const Line& line : layout.lines) {
        if (line.cells.empty()) {
            close_table();
            document.body.emplace_back(QString());
            continue;
        }
        QStringList texts;
        for (const Cell& cell : line.cells)
            texts << cell.text;
        if (line.table) {
            table.rows << texts;
            continue;
        }
        close_table();
        document.body.emplace_back(texts.join(QLatin1Char('\t')));
    }
    // A layout may end inside a table, as the contract does with its signature row; without this
    // last call those rows would be lost.
    close_table();
    return test::make_docx(document);
}

QByteArray xlsx(const Layout& layout, bool numbers)
{
    test::XlsxSheet sheet;
    sheet.name = QStringLiteral("TDSheet");
    int row = 1;
    for (const Line& line : layout.lines) {
        if (line.cells.empty()) {
            // The row number moves on for an empty line too, so the sheet keeps the vertical
            // spacing of the form.
            sheet.empty_rows.push_back(row++);
            continue;
        }
        auto& cells = sheet.cells[row++];
        int last = 0;
        for (const Cell& cell : line.cells) {
            // Twenty columns across the page: the print form's grid as the program saves it, within what
            // intake's extraction reads of a sheet.
            const double from = cell.align == Align::Right ? cell.x - 8 : cell.x;
            // Maps the position to columns 1 to 19, and moves a cell one further if its column is
            // not past the previous one, so two cells never share a column. In portrait a figure
            // ending at 118 counts from 110: 110 * 19 / 180 = 11.6, so column 12. The 8 mm taken
            // off stands for the width of the figure.
            int column = std::max(last + 1, 1 + int(std::clamp(from, 0.0, layout.width() - 1) * 19 / layout.width()));
            last = column;
            // With numbers off, the whole sheet holds amounts as formatted text, such as "12
            // 345,67"; with it on, cells that carry a value store it as a number. The corpus wants
            // both kinds.
            if (numbers && cell.number)
                cells[column] = *cell.number;
            else
                cells[column] = cell.text;
        }
    }
    return test::make_xlsx({sheet});
}

// The layout's lines as a word processor keeps them: cells of a line separated by tabs.
QStringList paragraphs(const Layout& layout)
{
    // Gives one entry per line, an empty string for a gap. Table rows are not told apart from
    // other lines here; their cells become tabbed text too.
    QStringList out;
    for (const Line& line : layout.lines) {
        QStringList texts;
        for (const Cell& cell : line.cells)
            texts << cell.text;
        out << texts.join(QLatin1Char('\t'));
    }
    return out;
}

QByteArray rtf(const Layout& layout)
{
    // A single-byte encoding is required, since the loop below escapes byte by byte and the header
    // declares code page 1251.
    QStringEncoder encode("windows-1251");
    QByteArray body;
    for (const QString& paragraph : paragraphs(layout)) {
        // Backslash and braces are RTF syntax and need a backslash in front. Bytes from 0x80 up
        // are written as two hex digits, so the Cyrillic capital А, 0xC0, becomes \'c0. The space
        // after the tab command ends the command and is not shown as text.
        for (const char c : QByteArray(encode(paragraph))) {
            if (c == '\t')
                body += "\\tab ";
            else if (c == '\\' || c == '{' || c == '}')
                body += QByteArray("\\") + c;
            else if (quint8(c) < 0x80)
                body += c;
            else
                body += "\\'" + QByteArray::number(quint8(c), 16).rightJustified(2, '0');
        }
        body += "\\par\n";
    }
    return "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fcharset204 Times New Roman;}}\\f0\\fs20 " + body + "}";
}

// The ampersand goes first; replaced later, it would spoil the entities made by the other two.
// Quotes are left alone because the result is used as element text, not inside attributes.
QString odf_escaped(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// Wraps a body into the two entries that the OpenDocument files here consist of. The mimetype
// entry is listed first, where programs look to tell a text from a spreadsheet, and it must match
// the kind of body given.
QByteArray odf(const QString& mimetype, const QString& body)
{
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
                                       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                                       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                                       "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\">"
                                       "<office:body>") +
                        body + QStringLiteral("</office:body></office:document-content>");
    return test::make_zip(
        {{QStringLiteral("mimetype"), mimetype.toUtf8()}, {QStringLiteral("content.xml"), xml.toUtf8()}});
}

QByteArray odt(const Layout& layout)
{
    QString body;
    // Escaping comes before the tabs are replaced, otherwise the inserted tab element would itself
    // be escaped and show up as text.
    for (QString paragraph : paragraphs(layout))
        body += QStringLiteral("<text:p>") +
                odf_escaped(paragraph).replace(QLatin1Char('\t'), QStringLiteral("<text:tab/>")) +
                QStringLiteral("</text:p>");
    return odf(QStringLiteral("application/vnd.oasis.opendocument.text"),
               QStringLiteral("<office:text>") + body + QStringLiteral("</office:text>"));
}

// A sheet of the layout: one row per line, one cell per cell of the line, numbers where the form has them.
QByteArray ods(const Layout& layout)
{
    QString body;
    for (const Line& line : layout.lines) {
        body += QStringLiteral("<table:table-row>");
        for (const Cell& cell : line.cells) {
            // A cell with a value has no visible text of its own, so a reader has to take it from
            // the value attribute, with two decimals even for a quantity: 3 is stored as 3.00.
            // Cells take consecutive columns here, not columns by position as in the XLSX.
            if (cell.number)
                body += QStringLiteral("<table:table-cell office:value-type=\"float\" office:value=\"%1\"/>")
                            .arg(QString::number(*cell.number, 'f', 2));
            else
                body += QStringLiteral("<table:table-cell office:value-type=\"string\"><text:p>") +
                        odf_escaped(cell.text) + QStringLiteral("</text:p></table:table-cell>");
        }
        // A row without cells gets one empty cell, so a gap in the form remains a proper row of
        // the table.
        if (line.cells.empty())
            body += QStringLiteral("<table:table-cell/>");
        body += QStringLiteral("</table:table-row>");
    }
    return odf(QStringLiteral("application/vnd.oasis.opendocument.spreadsheet"),
               QStringLiteral("<office:spreadsheet><table:table table:name=\"TDSheet\">") + body +
                   QStringLiteral("</table:table></office:spreadsheet>"));
}

QByteArray xls(const Layout& layout)
{
    std::vector<test::XlsCell> cells;
    // Rows and columns count from 0, whereas the XLSX writer counts from 1. An empty line adds no
    // cell but still uses up its row number, which keeps the gaps.
    int row = 0;
    for (const Line& line : layout.lines) {
        int column = 0;
        for (const Cell& cell : line.cells) {
            if (cell.number)
                cells.push_back({row, column++, *cell.number});
            else
                cells.push_back({row, column++, cell.text});
        }
        ++row;
    }
    return test::make_xls(cells);
}

// ---- the forms -------------------------------------------------------------------------------------

struct Made {
    // Holds the drawable content for the forms made by make_form(); exchange_xml() leaves it empty
    // and fills bytes instead.
    Layout layout;
    // The expected answers, filled last by each form, once the printed total is settled.
    // make_text_documents() sets the form name in it again afterwards.
    DocumentTruth truth;
    // May hold characters that file names can't, such as the slash of "17/2026"; it is made safe
    // where it turns into a name. The XML form returns its file name separately.
    QString title;    // a short title for file names
    QByteArray bytes; // the file itself when it is not drawn from the layout (XML)
    // Set by the five forms that are scanned. Reconciliation acts and contracts leave it empty, so
    // it must be filled in before either is added to the scans.
    Party signer;     // whose stamp a scan shows over the signatures
};

// What a form builder gets from its caller. The generator is a reference, so the draws of one
// document carry on into the next; the money style is chosen once per document, so its amounts
// look alike.
struct Context {
    Dice& dice;
    int money_style;
    bool numbers_in_words_date;
};

// Kopecks to rubles for the numeric cells and the XML. The arithmetic is done in whole kopecks
// before this point, so the floating value is just for output.
double kop(qint64 value)
{
    return double(value) / 100;
}

// The counterparty is the side that is not the user's, whichever of the two sells. The date is
// stored as yyyy-MM-dd and the amount in the plain style, independent of how the document prints
// them. The values are listed in the order of DocumentTruth's fields.
DocumentTruth truth_of(const QString& form, const QString& type, const QString& number, const QDate& date,
                       qint64 amount, const Party& counterparty)
{
    return {form,
            type,
            number,
            date.toString(Qt::ISODate),
            plain_amount(amount),
            QStringLiteral("RUB"),
            counterparty.name,
            counterparty.inn};
}

// The seller's bank details as the ruled block of a payment invoice, in columns at 0, 100 and 115
// mm. The ИНН row has an extra КПП cell at 45 mm for a company and none for an ИП. The
// correspondent account belongs to the bank, the account below it to the seller.
void bank_block(Layout& doc, const Party& seller, bool labelled)
{
    doc.row({left(0, seller.bank.name + QLatin1Char(' ') + seller.bank.city), left(100, QStringLiteral("БИК")),
             left(115, seller.bank.bik)});
    doc.row(
        {left(0, QStringLiteral("Банк получателя")), left(100, QStringLiteral("Сч. №")), left(115, seller.bank.corr)});
    if (seller.kpp.isEmpty())
        doc.row({left(0, QStringLiteral("ИНН ") + seller.inn), left(100, QStringLiteral("Сч. №")),
                 left(115, seller.account)});
    else
        doc.row({left(0, QStringLiteral("ИНН ") + seller.inn), left(45, QStringLiteral("КПП ") + seller.kpp),
                 left(100, QStringLiteral("Сч. №")), left(115, seller.account)});
    doc.row({left(0, seller.name)});
    doc.row({left(0, labelled ? QStringLiteral("Получатель") : QString())});
}

// Adds the line that tells a scan where its stamp goes. An ИП signs alone; a company has a head
// and an accountant side by side.
void signatures(Layout& doc, const Party& signer, double space = 6)
{
    Line line;
    line.space_before = space;
    line.stamp = true;
    if (signer.ip) {
        line.cells = {left(0, QStringLiteral("Предприниматель")), left(35, QStringLiteral("____________________")),
                      left(80, signer.head.initials())};
    } else {
        line.cells = {left(0, QStringLiteral("Руководитель")),
                      left(25, QStringLiteral("______________")),
                      left(55, signer.head.initials()),
                      left(92, QStringLiteral("Бухгалтер")),
                      left(112, QStringLiteral("______________")),
                      left(142, signer.accountant.initials())};
    }
    doc.add(line);
}

// A bill with prices that include the tax. The printed line price is rounded down to kopecks, and
// from there on the line sums, the total, the tax, the words and the truth follow from the printed
// prices, so that the paper adds up.
Made payment_invoice(Context& c)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    const bool outgoing = d.chance(0.2);
    // Both sides are drawn whichever way the document goes, and own first. The references below
    // then merely decide who sells.
    Party own = own_party(d);
    Party other = company(d);
    const Party& seller = outgoing ? own : other;
    const Party& buyer = outgoing ? other : own;
    const QString number = document_number(d);
    const QDate date = some_date(d);
    // The repeated entries are weights: 20 and 22 percent come up twice as often as 10 percent or
    // no tax.
    const int rate = d.pick(std::vector<int>{20, 20, 22, 22, 10, 0});
    const bool services = d.chance(0.4);
    const std::vector<Item> lines = items(d, services, rate, d.range(1, 6));
    const int style = c.money_style;
    // In a payment invoice the prices include VAT.
    qint64 total = 0;
    for (const Item& item : lines)
        total += item.total;
    const qint64 vat = rate == 0 ? 0 : (total * rate + (100 + rate) / 2) / (100 + rate);
    // Three in four invoices have the bank block at the top; the others show it at the end as a
    // sample payment order. It appears once in each case.
    const bool bank_on_top = d.chance(0.75);
    if (d.chance(0.7)) {
        doc.text(QStringLiteral("Внимание! Оплата данного счета означает согласие с условиями поставки товара. "
                                "Уведомление об оплате обязательно, в противном случае не гарантируется наличие "
                                "товара на складе. Товар отпускается по факту прихода денег на р/с Поставщика, "
                                "самовывозом, при наличии доверенности и паспорта."),
                 7);
        doc.gap(2);
    }
    if (bank_on_top) {
        bank_block(doc, seller, true);
        doc.gap(3);
    }
    const int date_style = d.pick(std::vector<int>{0, 2, 2, 4, 1});
    doc.text(QStringLiteral("Счет на оплату № %1 от %2").arg(number, date_text(date, date_style)), 13, true, 2);
    doc.gap(2);
    const bool long_labels = d.chance(0.6);
    doc.cells(
        {left(0, long_labels ? QStringLiteral("Поставщик\n(Исполнитель):").replace(QLatin1Char('\n'), QLatin1Char(' '))
                             : QStringLiteral("Поставщик:")),
         left(32, seller.requisites_line(true) +
                      (d.chance(0.3) ? QStringLiteral(", тел.: +7 (495) ") + d.digits(3) + QLatin1Char('-') +
                                           d.digits(2) + QLatin1Char('-') + d.digits(2)
                                     : QString()))},
        9, false, 1);
    doc.cells({left(0, long_labels ? QStringLiteral("Покупатель (Заказчик):") : QStringLiteral("Покупатель:")),
               left(32, buyer.requisites_line(true))},
              9, false, 1);
    if (d.chance(0.7))
        doc.cells({left(0, QStringLiteral("Основание:")),
                   left(32, QStringLiteral("Договор № %1 от %2")
                                .arg(QString::number(d.range(1, 99)), numeric_date(date.addDays(-d.range(20, 300)))))},
                  9, false, 1);
    doc.gap(2);
    doc.row({left(0, QStringLiteral("№")),
             left(8, services ? QStringLiteral("Работы, услуги") : QStringLiteral("Товары (работы, услуги)")),
             right(118, QStringLiteral("Кол-во")), left(121, QStringLiteral("Ед.")), right(155, QStringLiteral("Цена")),
             right(180, QStringLiteral("Сумма"))},
            8, true);
    int n = 0;
    for (const Item& item : lines) {
        // Whole kopecks, rounded down: a total of 100,00 for 3 pieces gives a price of 33,33, and
        // the line then prints 99,99 and not 100,00. The test against 0 guards the division.
        const qint64 price = item.quantity ? item.total / item.quantity : 0;
        doc.row({left(0, QString::number(++n)), left(8, item.name),
                 right(118, QString::number(item.quantity), double(item.quantity)), left(121, item.unit),
                 right(155, money(price, style), kop(price)),
                 right(180, money(price * item.quantity, style), kop(price * item.quantity))});
    }
    // Recomputed from the printed prices, as the program does.
    total = 0;
    // Repeats the rounding of the table rows exactly; if one of the two formulas changes, the
    // other must follow, or the total will not match the rows above it.
    for (const Item& item : lines)
        total += (item.quantity ? item.total / item.quantity : 0) * item.quantity;
    // The share of tax inside an amount that includes it, rounded half up. For 9999 kopecks at 20
    // percent: (199980 + 60) / 120 = 1667. Taking 20 percent of the amount itself would give too
    // much.
    const qint64 vat_printed = rate == 0 ? 0 : (total * rate + (100 + rate) / 2) / (100 + rate);
    (void)vat;
    doc.cells({right(155, QStringLiteral("Итого:")), right(180, money(total, style), kop(total))}, 9, true, 1);
    if (rate == 0)
        doc.cells({right(155, QStringLiteral("Без налога (НДС)")), right(180, QStringLiteral("-"))}, 9, true);
    else
        doc.cells({right(155, d.chance(0.5) ? QStringLiteral("В том числе НДС (%1%):").arg(rate)
                                            : QStringLiteral("В том числе НДС:")),
                   right(180, money(vat_printed, style), kop(vat_printed))},
                  9, true);
    doc.cells({right(155, d.chance(0.6) ? QStringLiteral("Всего к оплате:") : QStringLiteral("Итого к оплате:")),
               right(180, money(total, style), kop(total))},
              9, true);
    doc.text(QStringLiteral("Всего наименований %1, на сумму %2 руб.").arg(lines.size()).arg(money(total, style)), 9,
             false, 2);
    // Uses the recomputed total, so figures and words name the same amount.
    doc.text(rubles_in_words(total), 9, true);
    if (d.chance(0.4))
        doc.text(QStringLiteral("Счет действителен к оплате в течение трех банковских дней."), 8, false, 2);
    signatures(doc, seller);
    if (!bank_on_top) {
        doc.gap(4);
        doc.text(QStringLiteral("Образец заполнения платежного поручения"), 8, true);
        bank_block(doc, seller, true);
    }
    // The total here is the printed one. It has to be read after the recomputation above, as the
    // sum of the item totals can be some kopecks higher.
    made.truth = truth_of(QStringLiteral("payment_invoice"), QStringLiteral("Invoice"), number, date, total, other);
    made.title = QStringLiteral("Счет на оплату № %1 от %2").arg(number, numeric_date(date));
    made.signer = seller;
    return made;
}

// Счет-фактура and УПД share the official form; a УПД carries the box with its status on the left.
Made tax_invoice(Context& c, bool upd)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    // Has to come before the first use of width(), which the right-hand codes and the columns
    // below depend on.
    doc.landscape = true;
    const bool outgoing = d.chance(0.2);
    Party own = own_party(d);
    Party other = company(d);
    const Party& seller = outgoing ? own : other;
    const Party& buyer = outgoing ? other : own;
    const QString number = document_number(d);
    const QDate date = some_date(d);
    const int rate = d.pick(std::vector<int>{20, 22, 22, 10, 0});
    const bool services = d.chance(0.3);
    const std::vector<Item> lines = items(d, services, rate, d.range(1, 6));
    // The style with a hyphen before the kopecks is replaced by the common one in this form; the
    // other styles pass through.
    const int style = c.money_style == 3 ? 0 : c.money_style;
    const int status = d.chance(0.7) ? 1 : 2;
    const bool words_date = d.chance(0.3);
    const QString date_shown = words_date ? date_text(date, 2) : numeric_date(date);
    // A УПД keeps 48 mm free on the left, and the header texts begin after it. Without the box
    // they begin at 0.
    const double hx = upd ? 48 : 0; // the header sits right of the УПД box
    const double w = doc.width();

    doc.cells({right(w, QStringLiteral("Приложение № 1"))}, 6.5);
    doc.cells({right(w, QStringLiteral("к постановлению Правительства Российской Федерации"))}, 6.5);
    doc.cells({right(w, QStringLiteral("от 26 декабря 2011 г. № 1137"))}, 6.5);
    if (d.chance(0.6))
        doc.cells({right(w, QStringLiteral("(в ред. постановления Правительства РФ от 16.08.2024 № 1096)"))}, 6.5);
    // One header line: an optional label of the box on the left, the text, and the official line
    // code at the right edge. The box is not a separate block; its words are spread over the same
    // lines as the header, so adding a header line in between would pull the box apart.
    auto header = [&](const QString& box, const QString& text, const QString& code, double size = 8.5,
                      bool bold = false) {
        std::vector<Cell> cells;
        if (upd && !box.isEmpty())
            cells.push_back(left(0, box));
        cells.push_back(left(hx, text));
        cells.push_back(right(w, code));
        doc.cells(cells, size, bold);
    };
    header(upd ? QStringLiteral("Универсальный") : QString(),
           QStringLiteral("Счет-фактура № %1 от %2").arg(number, date_shown), QStringLiteral("(1)"), 10, true);
    header(upd ? QStringLiteral("передаточный") : QString(), QStringLiteral("Исправление № -- от --"),
           QStringLiteral("(1а)"));
    header(upd ? QStringLiteral("документ") : QString(), QStringLiteral("Продавец: ") + seller.name,
           QStringLiteral("(2)"));
    header(upd ? QStringLiteral("Статус: %1").arg(status) : QString(), QStringLiteral("Адрес: ") + seller.address,
           QStringLiteral("(2а)"));
    header(QString(), QStringLiteral("ИНН/КПП продавца: ") + seller.inn_kpp(), QStringLiteral("(2б)"));
    if (upd) {
        doc.cells({left(0, QStringLiteral("1 - счет-фактура и")), left(hx, QString())}, 6.5);
        doc.cells({left(0, QStringLiteral("передаточный документ (акт)"))}, 6.5);
        doc.cells({left(0, QStringLiteral("2 - передаточный документ (акт)"))}, 6.5);
    }
    // Services have no shipment, so shipper and consignee are dashes. For goods the shipper is
    // either "он же" or the seller's name and address in full.
    header(QString(),
           QStringLiteral("Грузоотправитель и его адрес: ") +
               (services        ? QStringLiteral("--")
                : d.chance(0.5) ? QStringLiteral("он же")
                                : seller.name + QStringLiteral(", ") + seller.address),
           QStringLiteral("(3)"));
    header(QString(),
           QStringLiteral("Грузополучатель и его адрес: ") +
               (services ? QStringLiteral("--") : buyer.name + QStringLiteral(", ") + buyer.address),
           QStringLiteral("(4)"));
    header(QString(),
           d.chance(0.5) ? QStringLiteral("К платежно-расчетному документу № -- от --")
                         : QStringLiteral("К платежно-расчетному документу № %1 от %2")
                               .arg(QString::number(d.range(10, 999)), numeric_date(date.addDays(-d.range(1, 20)))),
           QStringLiteral("(5)"));
    if (upd)
        header(QString(),
               QStringLiteral("Документ об отгрузке № п/п 1-%1 № %2 от %3").arg(lines.size()).arg(number, date_shown),
               QStringLiteral("(5а)"));
    header(QString(), QStringLiteral("Покупатель: ") + buyer.name, QStringLiteral("(6)"));
    header(QString(), QStringLiteral("Адрес: ") + buyer.address, QStringLiteral("(6а)"));
    header(QString(), QStringLiteral("ИНН/КПП покупателя: ") + buyer.inn_kpp(), QStringLiteral("(6б)"));
    header(QString(), QStringLiteral("Валюта: наименование, код Российский рубль, 643"), QStringLiteral("(7)"));
    header(QString(),
           QStringLiteral("Идентификатор государственного контракта, договора (соглашения) (при наличии): --"),
           QStringLiteral("(8)"));
    doc.gap(2);
    // The table, narrowed to the columns that carry values.
    const double xs[] = {0, 9, 80, 96, 118, 142, 168, 180, 194, 220, 248, 255};
    doc.row({left(xs[0], QStringLiteral("№")),
             left(xs[1], QStringLiteral("Наименование товара (описание выполненных "
                                        "работ, оказанных услуг)")),
             left(xs[2], QStringLiteral("Ед. изм.")), left(xs[3] + 4, QStringLiteral("Кол-во")),
             left(xs[4] + 1, QStringLiteral("Цена за ед.")), left(xs[5] + 1, QStringLiteral("Стоимость без налога")),
             left(xs[6], QStringLiteral("Акциз")), left(xs[7], QStringLiteral("Ставка")),
             left(xs[8] + 4, QStringLiteral("Сумма налога")), left(xs[9] + 1, QStringLiteral("Стоимость с налогом")),
             left(xs[10] + 1, QStringLiteral("Страна"))},
            6.5, true);
    doc.row({left(xs[0], QStringLiteral("1")), left(xs[1], QStringLiteral("1а")), left(xs[2], QStringLiteral("2а")),
             right(xs[4] - 2, QStringLiteral("3")), right(xs[5] - 2, QStringLiteral("4")),
             right(xs[6] - 2, QStringLiteral("5")), left(xs[6], QStringLiteral("6")), left(xs[7], QStringLiteral("7")),
             right(xs[9] - 2, QStringLiteral("8")), right(xs[10] - 2, QStringLiteral("9")),
             left(xs[10] + 1, QStringLiteral("10"))},
            6.5);
    qint64 sum = 0;
    qint64 vat = 0;
    qint64 total = 0;
    int n = 0;
    // Prices here are without tax, so the rows use the item fields as they are. The total tax is
    // the sum of the rounded tax of the lines, which can differ by kopecks from the tax on the
    // total sum; it matches the rows above it.
    for (const Item& item : lines) {
        // At rate 0 the tax column says "без НДС" and carries no value, as there is no number to
        // store.
        doc.row({left(xs[0], QString::number(++n)), left(xs[1], item.name), left(xs[2], item.unit),
                 right(xs[4] - 2, QString::number(item.quantity), double(item.quantity)),
                 right(xs[5] - 2, money(item.price, style), kop(item.price)),
                 right(xs[6] - 2, money(item.sum, style), kop(item.sum)), left(xs[6], QStringLiteral("без акциза")),
                 left(xs[7], rate ? QStringLiteral("%1%").arg(rate) : QStringLiteral("без НДС")),
                 right(xs[9] - 2, rate ? money(item.vat, style) : QStringLiteral("без НДС"),
                       rate ? std::optional<double>(kop(item.vat)) : std::nullopt),
                 right(xs[10] - 2, money(item.total, style), kop(item.total)), left(xs[10] + 1, QStringLiteral("--"))},
                7);
        sum += item.sum;
        vat += item.vat;
        total += item.total;
    }
    doc.row({left(xs[1], QStringLiteral("Всего к оплате (9)")), right(xs[6] - 2, money(sum, style), kop(sum)),
             left(xs[6], QStringLiteral("X")),
             right(xs[9] - 2, rate ? money(vat, style) : QStringLiteral("без НДС"),
                   rate ? std::optional<double>(kop(vat)) : std::nullopt),
             right(xs[10] - 2, money(total, style), kop(total))},
            7.5, true);
    // A long table pushes the signatures over to a second sheet.
    if (d.chance(0.25))
        doc.new_page();
    {
        // Built by hand because the helpers of Layout have no way to mark a line for the stamp. A
        // break requested just before makes this the first line of the second sheet; scans drop
        // that break.
        Line line;
        line.space_before = 5;
        line.stamp = true;
        line.size = 7;
        if (seller.ip)
            line.cells = {left(0, QStringLiteral("Индивидуальный предприниматель или иное уполномоченное лицо")),
                          left(95, QStringLiteral("____________")), left(125, seller.head.initials()),
                          left(165, QStringLiteral("Реквизиты свидетельства о государственной регистрации ИП"))};
        else
            line.cells = {left(0, QStringLiteral("Руководитель организации или иное уполномоченное лицо")),
                          left(80, QStringLiteral("____________")),
                          left(105, seller.head.initials()),
                          left(140, QStringLiteral("Главный бухгалтер или иное уполномоченное лицо")),
                          left(210, QStringLiteral("____________")),
                          left(235, seller.accountant.initials())};
        doc.add(line);
    }
    // The lower part that only a УПД has: the ground of the transfer and the two sides'
    // signatures. The receiving date is left blank, so the shipping date is the one date filled in
    // here besides that of the contract.
    if (upd) {
        doc.cells({left(0, QStringLiteral("Основание передачи (сдачи) / получения (приемки)")),
                   left(85, QStringLiteral("Договор № %1 от %2")
                                .arg(QString::number(d.range(1, 200)), numeric_date(date.addDays(-d.range(30, 200))))),
                   right(w, QStringLiteral("[8]"))},
                  7, false, 3);
        doc.cells({left(0, QStringLiteral("Данные о транспортировке и грузе")), left(85, QStringLiteral("--")),
                   right(w, QStringLiteral("[9]"))},
                  7);
        doc.cells({left(0, QStringLiteral("Товар (груз) передал / услуги, результаты работ, права сдал")),
                   left(140, QStringLiteral("Товар (груз) получил / услуги, результаты работ, права принял"))},
                  7, false, 2);
        doc.cells({left(0, seller.head_title), left(50, QStringLiteral("__________")), left(75, seller.head.initials()),
                   right(135, QStringLiteral("[10]")), left(140, buyer.head_title),
                   left(190, QStringLiteral("__________")), left(215, buyer.head.initials()),
                   right(w, QStringLiteral("[15]"))},
                  7);
        doc.cells({left(0, QStringLiteral("Дата отгрузки, передачи (сдачи)")), left(50, date_text(date, 3)),
                   right(135, QStringLiteral("[11]")), left(140, QStringLiteral("Дата получения (приемки)")),
                   left(190, QStringLiteral("«__» ________ 20__ г.")), right(w, QStringLiteral("[16]"))},
                  7);
    }
    // The status printed in the box has no effect on the truth: a УПД of status 2 is recorded as
    // "UPD" as well.
    made.truth = truth_of(upd ? QStringLiteral("upd") : QStringLiteral("tax_invoice"),
                          upd ? QStringLiteral("UPD") : QStringLiteral("Invoice"), number, date, total, other);
    made.title = (upd ? QStringLiteral("УПД № %1 от %2") : QStringLiteral("Счет-фактура № %1 от %2"))
                     .arg(number, numeric_date(date));
    made.signer = seller;
    return made;
}

Made act(Context& c)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    // A quarter of the acts are issued by the user. The contractor, not the counterparty as such,
    // signs for the stamp, while the truth names the counterparty.
    const bool outgoing = d.chance(0.25);
    Party own = own_party(d);
    Party other = company(d);
    const Party& contractor = outgoing ? own : other;
    const Party& customer = outgoing ? other : own;
    const QDate date = some_date(d);
    const int rate = d.pick(std::vector<int>{20, 22, 22, 0});
    const std::vector<Item> lines = items(d, true, rate, d.range(1, 4));
    const int style = c.money_style;
    qint64 total = 0;
    for (const Item& item : lines)
        total += item.total;
    // The item totals include the tax, so it is taken out of the sum by the same formula as in the
    // payment invoice. Here the total is the plain sum of the item totals.
    const qint64 vat = rate == 0 ? 0 : (total * rate + (100 + rate) / 2) / (100 + rate);
    const QString contract =
        QStringLiteral("Договор № %1 от %2")
            .arg(QString::number(d.range(1, 99)) + (d.chance(0.3) ? QStringLiteral("/У") : QString()),
                 numeric_date(date.addDays(-d.range(30, 400))));
    // Selects between two quite different papers with the same data: a program's printout with a
    // table of prices, and a typed act in numbered clauses. Both must print the same total, as the
    // truth is common to them.
    const bool narrative = d.chance(0.45);
    // Not const, because an act in clauses may go without a number. The number is drawn even so,
    // and cleared later.
    QString number = document_number(d);
    if (!narrative) {
        doc.text(QStringLiteral("Акт № %1 от %2").arg(number, date_text(date, d.pick(std::vector<int>{0, 2, 2, 4}))),
                 13, true);
        doc.gap(2);
        doc.cells({left(0, QStringLiteral("Исполнитель:")), left(28, contractor.requisites_line(true))}, 9, false, 1);
        doc.cells({left(0, QStringLiteral("Заказчик:")), left(28, customer.requisites_line(true))}, 9, false, 1);
        doc.cells({left(0, QStringLiteral("Основание:")), left(28, contract)}, 9, false, 1);
        doc.gap(2);
        doc.row({left(0, QStringLiteral("№")), left(8, QStringLiteral("Наименование работ, услуг")),
                 right(118, QStringLiteral("Кол-во")), left(121, QStringLiteral("Ед.")),
                 right(155, QStringLiteral("Цена")), right(180, QStringLiteral("Сумма"))},
                8, true);
        int n = 0;
        for (const Item& item : lines) {
            // The price is rounded down to whole kopecks while the sum column keeps the exact item
            // total, so 3 units at 33,33 may stand beside 100,00. The truth follows the sum
            // column. The division relies on items() giving a quantity of at least 1.
            const qint64 price = item.total / item.quantity;
            doc.row({left(0, QString::number(++n)), left(8, item.name),
                     right(118, QString::number(item.quantity), double(item.quantity)), left(121, item.unit),
                     right(155, money(price, style), kop(price)),
                     right(180, money(item.total, style), kop(item.total))});
        }
        doc.cells({right(155, QStringLiteral("Итого:")), right(180, money(total, style), kop(total))}, 9, true, 1);
        doc.cells({right(155, rate ? QStringLiteral("В том числе НДС:") : QStringLiteral("Без налога (НДС)")),
                   right(180, rate ? money(vat, style) : QStringLiteral("-"))},
                  9, true);
        doc.text(QStringLiteral("Всего оказано услуг %1, на сумму %2 руб.").arg(lines.size()).arg(money(total, style)),
                 9, false, 2);
        doc.text(rubles_in_words(total), 9, true);
        doc.text(QStringLiteral("Вышеперечисленные услуги выполнены полностью и в срок. Заказчик претензий по объему, "
                                "качеству и срокам оказания услуг не имеет."),
                 8, false, 2);
        doc.cells({left(0, QStringLiteral("ИСПОЛНИТЕЛЬ")), left(95, QStringLiteral("ЗАКАЗЧИК"))}, 9, true, 5);
        doc.cells({left(0, contractor.head_title), left(95, customer.head_title)}, 8);
        // The one signature line carries both parties, so a stamp drawn at its height belongs to
        // the contractor.
        Line sign;
        sign.stamp = true;
        sign.space_before = 4;
        sign.cells = {left(0, QStringLiteral("_____________ ") + contractor.head.initials()),
                      left(95, QStringLiteral("_____________ ") + customer.head.initials())};
        doc.add(sign);
    } else {
        const bool numbered = d.chance(0.85);
        // Cleared before the heading, the truth and the title are made; these three must agree
        // that there is no number.
        if (!numbered)
            number.clear();
        doc.centred(numbered ? QStringLiteral("АКТ № %1").arg(number) : QStringLiteral("АКТ"), 12, true);
        doc.centred(d.chance(0.5) ? QStringLiteral("сдачи-приемки оказанных услуг")
                                  : QStringLiteral("сдачи-приемки выполненных работ"),
                    11, true);
        doc.centred(QStringLiteral("по ") + contract.left(1).toLower() +
                        contract.mid(1).replace(QStringLiteral("Договор"), QStringLiteral("договору")),
                    9, false);
        doc.cells({left(0, QStringLiteral("г. Москва")), right(doc.width(), date_text(date, 3))}, 9, false, 3);
        // Writes a party the way an act introduces it. The ending follows the noun, "именуемый"
        // for an ИП and "именуемое" for a company, and a company acts through its director, whose
        // name is needed in the genitive. The text ends without a comma, which the caller adds.
        auto role = [](const Party& p, const char* as) {
            const QString named =
                p.ip ? QStringLiteral("именуемый в дальнейшем") : QStringLiteral("именуемое в дальнейшем");
            QString out = p.name + QStringLiteral(", ") + named + QStringLiteral(" «") + S(as) + QStringLiteral("», ");
            if (p.ip)
                out += QStringLiteral("действующий на основании ОГРНИП");
            else
                out += QStringLiteral("в лице генерального директора ") + p.head.genitive +
                       QStringLiteral(", действующего на основании Устава");
            return out;
        };
        doc.text(role(contractor, "Исполнитель") + QStringLiteral(", с одной стороны, и ") +
                     role(customer, "Заказчик") +
                     QStringLiteral(", с другой стороны, составили настоящий акт о нижеследующем:"),
                 9, false, 3);
        doc.text(QStringLiteral("1. Исполнитель оказал, а Заказчик принял следующие услуги:"), 9, false, 2);
        doc.row({left(0, QStringLiteral("№")), left(8, QStringLiteral("Наименование услуги")),
                 right(130, QStringLiteral("Кол-во")), left(133, QStringLiteral("Ед.")),
                 right(180, QStringLiteral("Стоимость, руб."))},
                8, true);
        int n = 0;
        for (const Item& item : lines)
            doc.row({left(0, QString::number(++n)), left(8, item.name),
                     right(130, QString::number(item.quantity), double(item.quantity)), left(133, item.unit),
                     right(180, money(item.total, style), kop(item.total))});
        // Amount and words are put in by one call with two arguments, so text in the first can't
        // be taken for the second placeholder.
        doc.text(QStringLiteral("2. Стоимость оказанных услуг составляет %1 (%2), ")
                         .arg(money(total, style), rubles_in_words(total)) +
                     (rate ? QStringLiteral("в том числе НДС (%1%) %2 руб.").arg(rate).arg(money(vat, style))
                           : QStringLiteral("НДС не облагается (ст. 346.11 НК РФ).")),
                 9, false, 2);
        doc.text(QStringLiteral("3. Услуги оказаны в полном объеме, в установленные сроки и с надлежащим качеством. "
                                "Стороны претензий друг к другу не имеют."),
                 9, false, 1);
        doc.text(QStringLiteral("4. Настоящий акт составлен в двух экземплярах, имеющих равную юридическую силу, по "
                                "одному для каждой из сторон."),
                 9, false, 1);
        doc.cells({left(0, QStringLiteral("Исполнитель:")), left(95, QStringLiteral("Заказчик:"))}, 9, true, 4);
        doc.cells({left(0, contractor.name), left(95, customer.name)}, 8);
        doc.cells({left(0, QStringLiteral("ИНН ") + contractor.inn +
                               (contractor.kpp.isEmpty() ? QString() : QStringLiteral(" КПП ") + contractor.kpp)),
                   left(95, QStringLiteral("ИНН ") + customer.inn +
                                (customer.kpp.isEmpty() ? QString() : QStringLiteral(" КПП ") + customer.kpp))},
                  8);
        doc.cells(
            {left(0, QStringLiteral("р/с ") + contractor.account), left(95, QStringLiteral("р/с ") + customer.account)},
            8);
        Line sign;
        sign.stamp = true;
        sign.space_before = 4;
        sign.size = 8;
        sign.cells = {left(0, QStringLiteral("_____________ /") + contractor.head.initials() + QLatin1Char('/')),
                      left(95, QStringLiteral("_____________ /") + customer.head.initials() + QLatin1Char('/'))};
        doc.add(sign);
        doc.cells({left(0, QStringLiteral("М.П.")), left(95, QStringLiteral("М.П."))}, 8);
    }
    made.truth = truth_of(QStringLiteral("act"), QStringLiteral("Act"), number, date, total, other);
    // An act without a number is titled by its date alone. Several such acts may then share a
    // title, which the renaming at the end of make_text_documents() resolves.
    made.title = number.isEmpty() ? QStringLiteral("Акт от %1").arg(numeric_date(date))
                                  : QStringLiteral("Акт № %1 от %2").arg(number, numeric_date(date));
    made.signer = contractor;
    return made;
}

Made waybill(Context& c)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    doc.landscape = true;
    const bool outgoing = d.chance(0.2);
    Party own = own_party(d);
    Party other = company(d);
    const Party& supplier = outgoing ? own : other;
    const Party& payer = outgoing ? other : own;
    const QString number = document_number(d);
    const QDate date = some_date(d);
    // No zero rate here, so the rate and tax columns are filled in on each row.
    const int rate = d.pick(std::vector<int>{20, 22, 22, 10});
    const std::vector<Item> lines = items(d, false, rate, d.range(1, 6));
    const int style = c.money_style == 3 ? 0 : c.money_style;
    const double w = doc.width();
    // The complete requisites in one string: name, ИНН, КПП if there is one, address, account and
    // bank. It wraps over several lines in its cell, which makes the header of this form tall.
    auto full = [](const Party& p) -> QString {
        return p.requisites_line(true) + QStringLiteral(", р/с ") + p.account + QStringLiteral(", в банке ") +
               p.bank.name + QStringLiteral(", БИК ") + p.bank.bik + QStringLiteral(", к/с ") + p.bank.corr;
    };
    doc.cells({right(w, QStringLiteral("Унифицированная форма № ТОРГ-12"))}, 6.5);
    doc.cells({right(w, QStringLiteral("Утверждена постановлением Госкомстата России от 25.12.98 № 132"))}, 6.5);
    doc.cells({right(w, QStringLiteral("Коды"))}, 7);
    doc.cells({right(w - 25, QStringLiteral("Форма по ОКУД")), right(w, QStringLiteral("0330212"))}, 7);
    doc.cells({left(0, full(supplier)), right(w - 25, QStringLiteral("по ОКПО")), right(w, d.digits(8))}, 7);
    doc.cells({left(30, QStringLiteral("организация-грузоотправитель, адрес, телефон, факс, банковские реквизиты"))},
              5.5);
    doc.cells({left(0, QStringLiteral("структурное подразделение")),
               right(w - 25, QStringLiteral("Вид деятельности по ОКДП"))},
              5.5);
    // The payer is also the consignee, and the supplier also the shipper, so each of the two long
    // strings is printed twice.
    doc.cells({left(0, QStringLiteral("Грузополучатель")), left(28, full(payer)),
               right(w - 25, QStringLiteral("по ОКПО")), right(w, d.digits(8))},
              7, false, 1);
    doc.cells(
        {left(0, QStringLiteral("Поставщик")), left(28, full(supplier)), right(w - 25, QStringLiteral("по ОКПО"))}, 7,
        false, 1);
    doc.cells({left(0, QStringLiteral("Плательщик")), left(28, full(payer)), right(w - 25, QStringLiteral("по ОКПО"))},
              7, false, 1);
    doc.cells({left(0, QStringLiteral("Основание")),
               left(28, QStringLiteral("Договор поставки № %1 от %2")
                            .arg(QString::number(d.range(1, 300)), numeric_date(date.addDays(-d.range(20, 300))))),
               right(w - 25, QStringLiteral("номер"))},
              7, false, 1);
    doc.cells({right(w - 25, QStringLiteral("Транспортная накладная номер")), right(w, QStringLiteral("--"))}, 7);
    doc.cells({left(95, QStringLiteral("Номер документа")), left(125, QStringLiteral("Дата составления")),
               right(w - 25, QStringLiteral("дата"))},
              7, false, 2);
    doc.cells({left(40, QStringLiteral("ТОВАРНАЯ НАКЛАДНАЯ")), left(100, number), left(128, numeric_date(date)),
               right(w - 25, QStringLiteral("Вид операции"))},
              10, true);
    doc.gap(2);
    // Column edges in mm, the last being the right edge of a landscape sheet. As in the tax
    // invoice, figures end just before the edge of the column that follows.
    const double xs[] = {0, 8, 72, 90, 102, 114, 130, 146, 160, 180, 204, 222, 243, 267};
    doc.row({left(xs[0], QStringLiteral("Номер")), left(xs[1], QStringLiteral("Товар")),
             left(xs[2], QStringLiteral("Ед. изм.")), left(xs[3], QStringLiteral("ОКЕИ")),
             left(xs[4], QStringLiteral("Вид упак.")), left(xs[5], QStringLiteral("Мест")),
             left(xs[6], QStringLiteral("Масса брутто")), right(xs[8] - 1, QStringLiteral("Кол-во (нетто)")),
             right(xs[9] - 1, QStringLiteral("Цена, руб. коп.")), right(xs[10] - 1, QStringLiteral("Сумма без НДС")),
             left(xs[10] + 1, QStringLiteral("НДС ставка")), right(xs[12] - 1, QStringLiteral("НДС сумма")),
             right(xs[13], QStringLiteral("Сумма с НДС"))},
            6.5, true);
    // Column numbers as the official form counts them. The columns 3 and 7 are not drawn here,
    // hence the gaps in the row.
    doc.row({left(xs[0], QStringLiteral("1")), left(xs[1], QStringLiteral("2")), left(xs[2], QStringLiteral("4")),
             left(xs[3], QStringLiteral("5")), left(xs[4], QStringLiteral("6")), left(xs[5], QStringLiteral("8")),
             left(xs[6], QStringLiteral("9")), right(xs[8] - 1, QStringLiteral("10")),
             right(xs[9] - 1, QStringLiteral("11")), right(xs[10] - 1, QStringLiteral("12")),
             left(xs[10] + 1, QStringLiteral("13")), right(xs[12] - 1, QStringLiteral("14")),
             right(xs[13], QStringLiteral("15"))},
            6.5);
    qint64 quantity = 0;
    qint64 sum = 0;
    qint64 vat = 0;
    qint64 total = 0;
    int n = 0;
    // The totals are added up from the same fields that the rows print, so the columns add up to
    // the kopeck.
    for (const Item& item : lines) {
        doc.row({left(xs[0], QString::number(++n)), left(xs[1], item.name), left(xs[2], item.unit),
                 left(xs[3], item.okei), left(xs[4], QStringLiteral("--")), left(xs[5], QStringLiteral("--")),
                 left(xs[6], QStringLiteral("--")),
                 right(xs[8] - 1, QString::number(item.quantity), double(item.quantity)),
                 right(xs[9] - 1, money(item.price, style), kop(item.price)),
                 right(xs[10] - 1, money(item.sum, style), kop(item.sum)),
                 left(xs[10] + 1, QStringLiteral("%1%").arg(rate)),
                 right(xs[12] - 1, money(item.vat, style), kop(item.vat)),
                 right(xs[13], money(item.total, style), kop(item.total))},
                7);
        quantity += item.quantity;
        sum += item.sum;
        vat += item.vat;
        total += item.total;
    }
    doc.row({right(xs[6] - 2, QStringLiteral("Итого")), right(xs[8] - 1, QString::number(quantity)),
             right(xs[9] - 1, QStringLiteral("X")), right(xs[10] - 1, money(sum, style), kop(sum)),
             left(xs[10] + 1, QStringLiteral("X")), right(xs[12] - 1, money(vat, style), kop(vat)),
             right(xs[13], money(total, style), kop(total))},
            7, true);
    // Repeats the row above, since the whole table counts as one page. The two have to stay equal.
    doc.row({right(xs[6] - 2, QStringLiteral("Всего по накладной")), right(xs[8] - 1, QString::number(quantity)),
             right(xs[9] - 1, QStringLiteral("X")), right(xs[10] - 1, money(sum, style), kop(sum)),
             left(xs[10] + 1, QStringLiteral("X")), right(xs[12] - 1, money(vat, style), kop(vat)),
             right(xs[13], money(total, style), kop(total))},
            7, true);
    // Indexed by the number of lines less one, and so tied to the most lines this form draws, 6.
    // Raising that limit needs more words here.
    static const char* const counts[] = {"один", "два", "три", "четыре", "пять", "шесть"};
    if (d.chance(0.25))
        doc.new_page();
    doc.cells({left(0, QStringLiteral("Товарная накладная имеет приложение на -- листах и содержит ") +
                           S(counts[lines.size() - 1]) + QStringLiteral(" порядковых номеров записей"))},
              7, false, 2);
    doc.cells({left(0, QStringLiteral("Всего отпущено на сумму")), left(40, rubles_in_words(total))}, 7.5, false, 2);
    // Marked for the stamp and placed with the supplier's part on the left. The accountant and the
    // receiver follow on their own lines without a mark, so the stamp stays near the first
    // signature.
    Line sign;
    sign.stamp = true;
    sign.space_before = 3;
    sign.size = 7;
    sign.cells = {left(0, QStringLiteral("Отпуск груза разрешил")), left(35, supplier.head_title),
                  left(75, QStringLiteral("__________")), left(95, supplier.head.initials()),
                  left(140, QStringLiteral("По доверенности № -- от --"))};
    doc.add(sign);
    doc.cells({left(0, QStringLiteral("Главный (старший) бухгалтер")), left(75, QStringLiteral("__________")),
               left(95, supplier.accountant.initials()), left(140, QStringLiteral("Груз принял")),
               left(175, QStringLiteral("__________")), left(200, payer.head.initials())},
              7, false, 2);
    doc.cells({left(0, QStringLiteral("Отпуск груза произвел")), left(75, QStringLiteral("__________")),
               left(95, supplier.head.initials()), left(140, QStringLiteral("Груз получил грузополучатель")),
               left(200, QStringLiteral("__________"))},
              7, false, 2);
    // The date style ends in " г.", which this form spells out as " года".
    doc.cells({left(0, QStringLiteral("М.П.")),
               left(30, date_text(date, 3).replace(QStringLiteral(" г."), QStringLiteral(" года"))),
               left(140, QStringLiteral("М.П.")), left(170, QStringLiteral("«__» ____________ 20__ года"))},
              7, false, 2);
    made.truth = truth_of(QStringLiteral("waybill"), QStringLiteral("Other"), number, date, total, other);
    made.title = QStringLiteral("ТОРГ-12 № %1 от %2").arg(number, numeric_date(date));
    made.signer = supplier;
    return made;
}

Made reconciliation(Context& c)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    Party own = own_party(d);
    Party other = company(d);
    const bool own_first = d.chance(0.5);
    const Party& first = own_first ? own : other;
    const Party& second = own_first ? other : own;
    const int year = d.chance(0.8) ? 2026 : 2025;
    const int quarter = d.range(1, 4);
    // Either from the start of the year or from the start of the quarter: quarter 3 begins in
    // month 3 * 3 - 2 = 7.
    const QDate from = d.chance(0.5) ? QDate(year, 1, 1) : QDate(year, quarter * 3 - 2, 1);
    // The last day of the quarter: the first day of its last month, one month on, one day back.
    // Quarter 1 goes from 1 March through 1 April to 31 March, so the length of the month needs no
    // table.
    const QDate to = QDate(year, quarter * 3, 1).addMonths(1).addDays(-1);
    const int style = c.money_style == 3 ? 0 : c.money_style;
    // The first party's books: sales raise what the second owes (debit), payments lower it (credit).
    const qint64 opening = d.chance(0.3) ? 0 : qint64(d.range(1000, 300000)) * 100 + d.range(0, 99);
    // One operation seen from both sides. What the first party books as a sale is a receipt for
    // the second, so each entry has two wordings, and one of the two amounts is zero.
    struct Entry {
        QDate date;
        QString what_first;
        QString what_second;
        qint64 debit;
        qint64 credit;
    };
    std::vector<Entry> entries;
    QDate day = from.addDays(d.range(2, 10));
    const int operations = d.range(2, 8);
    // The day moves on by 3 to 25 days, so the entries are in order of date. The loop also stops
    // at the end of the period, which can leave fewer entries than drawn, but the first day always
    // falls inside, so there is at least one.
    for (int i = 0; i < operations && day <= to; ++i) {
        const qint64 amount = qint64(d.range(2000, 400000)) * 100 + d.range(0, 99);
        const QString doc_number = QString::number(d.range(10, 900));
        if (d.chance(0.55))
            entries.push_back({day, QStringLiteral("Продажа (%1 от %2)").arg(doc_number, numeric_date(day)),
                               QStringLiteral("Приход (%1 от %2)").arg(doc_number, numeric_date(day)), amount, 0});
        else
            entries.push_back({day, QStringLiteral("Оплата (п/п %1 от %2)").arg(doc_number, numeric_date(day)),
                               QStringLiteral("Оплата (п/п %1 от %2)").arg(doc_number, numeric_date(day)), 0, amount});
        day = day.addDays(d.range(3, 25));
    }
    qint64 debit = 0;
    qint64 credit = 0;
    for (const Entry& e : entries) {
        debit += e.debit;
        credit += e.credit;
    }
    // Positive when the second party owes the first, negative the other way round. With 1000 at
    // the start, sales of 500 and payments of 2000, the balance is -500.
    qint64 closing = opening + debit - credit;
    if (closing == 0) { // a balance of nothing says nothing; keep one owed
        entries.push_back({to, QStringLiteral("Продажа (%1 от %2)").arg(QStringLiteral("999"), numeric_date(to)),
                           QStringLiteral("Приход (%1 от %2)").arg(QStringLiteral("999"), numeric_date(to)), 150000,
                           0});
        // The turnover and the balance are raised along with the added entry of 1500 rubles;
        // otherwise the printed totals would not match the rows.
        debit += 150000;
        closing += 150000;
    }
    const bool as_of = d.chance(0.3);
    doc.centred(QStringLiteral("Акт сверки"), 13, true);
    doc.centred(as_of
                    ? QStringLiteral("взаимных расчетов по состоянию на ") + numeric_date(to)
                    : QStringLiteral("взаимных расчетов за период: %1 - %2").arg(numeric_date(from), numeric_date(to)),
                10, true);
    doc.centred(QStringLiteral("между ") + first.name + QStringLiteral(" и ") + second.name, 10, false);
    if (d.chance(0.4))
        doc.centred(QStringLiteral("по договору № %1 от %2")
                        .arg(QString::number(d.range(1, 99)), numeric_date(from.addDays(-d.range(30, 300)))),
                    9, false);
    doc.text(QStringLiteral("Мы, нижеподписавшиеся, ") + first.head_title + QLatin1Char(' ') + first.name +
                 QLatin1Char(' ') + first.head.nominative + QStringLiteral(", с одной стороны, и ") +
                 second.head_title + QLatin1Char(' ') + second.name + QLatin1Char(' ') + second.head.nominative +
                 QStringLiteral(", с другой стороны, составили настоящий акт сверки в том, что состояние взаимных "
                                "расчетов по данным учета следующее:"),
             8.5, false, 3);
    const double half = 92;
    doc.row({left(0, QStringLiteral("По данным ") + first.name + QStringLiteral(", руб.")),
             left(half, QStringLiteral("По данным ") + second.name + QStringLiteral(", руб."))},
            7.5, true);
    doc.row({left(0, QStringLiteral("Дата")), left(16, QStringLiteral("Документ")), right(74, QStringLiteral("Дебет")),
             right(90, QStringLiteral("Кредит")), left(half, QStringLiteral("Дата")),
             left(half + 16, QStringLiteral("Документ")), right(half + 72, QStringLiteral("Дебет")),
             right(180, QStringLiteral("Кредит"))},
            7.5, true);
    // A zero becomes an empty cell and not "0,00". The cell itself is kept, so that writers which
    // number the cells of a row one after another still put the following ones in the right
    // column.
    auto amount_cell = [&](double x, qint64 value) {
        return value ? right(x, money(value, style), kop(value)) : right(x, QString());
    };
    doc.row({left(16, QStringLiteral("Сальдо начальное")), amount_cell(74, opening > 0 ? opening : 0),
             amount_cell(90, opening < 0 ? -opening : 0), left(half + 16, QStringLiteral("Сальдо начальное")),
             amount_cell(half + 72, opening < 0 ? -opening : 0), amount_cell(180, opening > 0 ? opening : 0)},
            7.5, true);
    // The right half mirrors the left: the first party's debit is the second's credit. The same
    // swap applies to the turnovers and the balances.
    for (const Entry& e : entries)
        doc.row({left(0, numeric_date(e.date)), left(16, e.what_first), amount_cell(74, e.debit),
                 amount_cell(90, e.credit), left(half, numeric_date(e.date)), left(half + 16, e.what_second),
                 amount_cell(half + 72, e.credit), amount_cell(180, e.debit)},
                7.5);
    doc.row({left(16, QStringLiteral("Обороты за период")), amount_cell(74, debit), amount_cell(90, credit),
             left(half + 16, QStringLiteral("Обороты за период")), amount_cell(half + 72, credit),
             amount_cell(180, debit)},
            7.5, true);
    doc.row({left(16, QStringLiteral("Сальдо конечное")), amount_cell(74, closing > 0 ? closing : 0),
             amount_cell(90, closing < 0 ? -closing : 0), left(half + 16, QStringLiteral("Сальдо конечное")),
             amount_cell(half + 72, closing < 0 ? -closing : 0), amount_cell(180, closing > 0 ? closing : 0)},
            7.5, true);
    // The side in whose favour the debt stands. The sign is used up here; from the next line on
    // the balance is a magnitude, as money() and the words need.
    const Party& creditor = closing > 0 ? first : second;
    const qint64 balance = closing > 0 ? closing : -closing;
    doc.text(QStringLiteral("По данным ") + first.name, 8.5, true, 3);
    doc.text(QStringLiteral("на %1 задолженность в пользу %2 %3 руб. (%4)")
                 .arg(numeric_date(to), creditor.name, money(balance, style), rubles_in_words(balance)),
             8.5);
    doc.cells({left(0, QStringLiteral("От ") + first.name), left(half, QStringLiteral("От ") + second.name)}, 8.5, true,
              4);
    doc.cells({left(0, first.head_title), left(half, second.head_title)}, 8);
    Line sign;
    sign.stamp = true;
    sign.space_before = 4;
    sign.size = 8;
    sign.cells = {left(0, QStringLiteral("_____________ (") + first.head.initials() + QLatin1Char(')')),
                  left(half, QStringLiteral("_____________ (") + second.head.initials() + QLatin1Char(')'))};
    doc.add(sign);
    doc.cells({left(0, QStringLiteral("М.П.")), left(half, QStringLiteral("М.П."))}, 8);
    // An act of reconciliation has no number, its date is the last day of the period, and its
    // amount is the closing balance regardless of who owes it.
    made.truth = truth_of(QStringLiteral("reconciliation"), QStringLiteral("Act"), QString(), to, balance, other);
    made.truth.inn.clear(); // the act names the parties without their ИНН
    made.title = QStringLiteral("Акт сверки на %1").arg(numeric_date(to));
    return made;
}

Made contract(Context& c)
{
    Dice& d = c.dice;
    Made made;
    Layout& doc = made.layout;
    // In four contracts of five the user is the buying side, the customer or the tenant; in the
    // rest the user supplies.
    const bool own_second = d.chance(0.8);
    Party own = own_party(d);
    Party other = company(d);
    const Party& first = own_second ? other : own;
    const Party& second = own_second ? own : other;
    const QDate date = some_date(d);
    const int kind = d.range(0, 2);
    // The arrays from here on are parallel and share the index kind, as does the list of subjects
    // further down. A new kind of contract needs an entry in each.
    const char* const titles[] = {"ДОГОВОР ПОСТАВКИ", "ДОГОВОР ОКАЗАНИЯ УСЛУГ", "ДОГОВОР АРЕНДЫ НЕЖИЛОГО ПОМЕЩЕНИЯ"};
    const char* const roles_first[] = {"Поставщик", "Исполнитель", "Арендодатель"};
    const char* const roles_second[] = {"Покупатель", "Заказчик", "Арендатор"};
    const char* const first_genitive[] = {"Поставщика", "Исполнителя", "Арендодателя"};
    const char* const second_genitive[] = {"Покупателя", "Заказчика", "Арендатора"};
    const QString number =
        d.chance(0.5) ? QStringLiteral("%1/%2").arg(d.range(1, 99)).arg(date.year()) : document_number(d);
    // In kopecks: whole hundreds of rubles from 1200 to 480000, and in three cases of ten some odd
    // rubles and kopecks on top. For example 12 * 10000 = 120000 kopecks is 1200 rubles.
    const qint64 price =
        qint64(d.range(12, 4800)) * 10000 + (d.chance(0.3) ? d.range(1, 99) * 100 + d.range(0, 99) : 0);
    const int rate = d.pick(std::vector<int>{20, 22, 22, 0});
    // The price includes the tax, so its share is taken out of the price, rounded half up, and not
    // added to it.
    const qint64 vat = rate ? (price * rate + (100 + rate) / 2) / (100 + rate) : 0;
    const int style = c.money_style == 3 ? 0 : c.money_style;
    const QString city = d.pick({"г. Москва", "г. Москва", "г. Санкт-Петербург", "г. Екатеринбург", "г. Казань"});
    doc.centred(S(titles[kind]) + QStringLiteral(" № ") + number, 12, true);
    Line place;
    // Marked as a table row so that in DOCX the city and the date stand in two cells of one row.
    place.table = true;
    place.space_before = 3;
    place.cells = {left(0, city), right(doc.width(), date_text(date, d.pick(std::vector<int>{3, 3, 4, 1})))};
    doc.add(place);
    auto party_text = [&](const Party& p, const char* role) {
        QString out =
            p.name +
            (p.ip ? QStringLiteral(", именуемый в дальнейшем «") : QStringLiteral(", именуемое в дальнейшем «")) +
            S(role) + QStringLiteral("», ");
        if (p.ip)
            out += QStringLiteral("действующий на основании записи в ЕГРИП");
        else
            out += QStringLiteral("в лице генерального директора ") + p.head.genitive +
                   QStringLiteral(", действующего на основании Устава");
        return out;
    };
    doc.text(party_text(first, roles_first[kind]) + QStringLiteral(", с одной стороны, и ") +
                 party_text(second, roles_second[kind]) +
                 QStringLiteral(", с другой стороны, вместе именуемые «Стороны», заключили настоящий договор о "
                                "нижеследующем:"),
             10, false, 4);
    const QString f = S(roles_first[kind]);
    const QString s = S(roles_second[kind]);
    doc.text(QStringLiteral("1. ПРЕДМЕТ ДОГОВОРА"), 10, true, 3);
    const char* const subjects[] = {
        "1.1. %1 обязуется передать в собственность %2 товар, а %3 обязуется принять и оплатить его в порядке и на "
        "условиях настоящего договора.",
        "1.1. %1 обязуется по заданию %2 оказать услуги, указанные в Приложении № 1, а %3 обязуется принять и оплатить "
        "эти услуги.",
        "1.1. %1 обязуется предоставить %2 во временное владение и пользование нежилое помещение общей площадью "
        "48,6 кв. м, а %3 обязуется своевременно вносить арендную плату."};
    // Given in one call, the three names fill the first, second and third placeholder: the first
    // role, the second role in the genitive, and the second role in the nominative.
    doc.text(S(subjects[kind]).arg(f, S(second_genitive[kind]), s), 10);
    doc.text(QStringLiteral("1.2. Наименование, количество и ассортимент определяются спецификациями, являющимися "
                            "неотъемлемой частью настоящего договора."),
             10);
    doc.text(QStringLiteral("2. ЦЕНА ДОГОВОРА И ПОРЯДОК РАСЧЕТОВ"), 10, true, 3);
    // The price appears in figures, in words without kopecks, and with the kopecks apart. The
    // words come without the noun because the sentence supplies "рублей" after the bracket.
    doc.text(QStringLiteral("2.1. Цена договора составляет %1 (%2) рублей %3 копеек, ")
                     .arg(money(price, style), whole_rubles_in_words(price),
                          QString::number(price % 100).rightJustified(2, QLatin1Char('0'))) +
                 (rate ? QStringLiteral("в том числе НДС %1% — %2 рублей.").arg(rate).arg(money(vat, style))
                       : QStringLiteral("НДС не облагается в связи с применением упрощенной системы налогообложения.")),
             10);
    doc.text(QStringLiteral("2.2. Оплата производится путем перечисления денежных средств на расчетный счет %1 в "
                            "течение 5 (пяти) банковских дней с даты выставления счета.")
                 .arg(S(first_genitive[kind])),
             10);
    doc.text(QStringLiteral("2.3. Обязательства по оплате считаются исполненными с момента зачисления денежных средств "
                            "на корреспондентский счет банка %1.")
                 .arg(S(first_genitive[kind])),
             10);
    doc.text(QStringLiteral("3. ОТВЕТСТВЕННОСТЬ СТОРОН"), 10, true, 3);
    doc.text(
        QStringLiteral("3.1. За просрочку оплаты %1 уплачивает неустойку в размере 0,1 % от суммы задолженности за "
                       "каждый день просрочки, но не более 10 % от суммы задолженности.")
            .arg(s),
        10);
    doc.text(
        QStringLiteral("3.2. Стороны освобождаются от ответственности за неисполнение обязательств, если оно стало "
                       "следствием обстоятельств непреодолимой силы."),
        10);
    doc.text(QStringLiteral("4. СРОК ДЕЙСТВИЯ ДОГОВОРА"), 10, true, 3);
    doc.text(QStringLiteral("4.1. Договор вступает в силу с момента подписания и действует до %1.")
                 .arg(numeric_date(QDate(date.year(), 12, 31))),
             10);
    doc.text(QStringLiteral("4.2. Споры разрешаются в Арбитражном суде по месту нахождения истца с соблюдением "
                            "претензионного порядка; срок ответа на претензию — 10 (десять) рабочих дней."),
             10);
    if (d.chance(0.6))
        doc.new_page();
    doc.text(QStringLiteral("5. АДРЕСА, РЕКВИЗИТЫ И ПОДПИСИ СТОРОН"), 10, true, 4);
    // One row of the two-column block of requisites, first party on the left. Both sides go into
    // the same row, so an item missing on one side must be passed as empty text.
    auto requisites = [&](const QString& a, const QString& b) { doc.row({left(0, a), left(92, b)}, 9); };
    requisites(f + QLatin1Char(':'), s + QLatin1Char(':'));
    requisites(first.name, second.name);
    requisites(QStringLiteral("Юридический адрес: ") + first.address,
               QStringLiteral("Юридический адрес: ") + second.address);
    requisites(QStringLiteral("ИНН ") + first.inn, QStringLiteral("ИНН ") + second.inn);
    // The row is added even if a side has no КПП, with an empty cell there, so the other side
    // keeps its place.
    requisites(first.kpp.isEmpty() ? QString() : QStringLiteral("КПП ") + first.kpp,
               second.kpp.isEmpty() ? QString() : QStringLiteral("КПП ") + second.kpp);
    requisites(QStringLiteral("р/с ") + first.account, QStringLiteral("р/с ") + second.account);
    requisites(QStringLiteral("в ") + first.bank.name, QStringLiteral("в ") + second.bank.name);
    requisites(QStringLiteral("к/с ") + first.bank.corr, QStringLiteral("к/с ") + second.bank.corr);
    requisites(QStringLiteral("БИК ") + first.bank.bik, QStringLiteral("БИК ") + second.bank.bik);
    requisites(first.head_title, second.head_title);
    Line sign;
    sign.stamp = true;
    sign.table = true;
    sign.space_before = 3;
    sign.cells = {left(0, QStringLiteral("____________ / ") + first.head.initials() + QStringLiteral(" /")),
                  left(92, QStringLiteral("____________ / ") + second.head.initials() + QStringLiteral(" /"))};
    doc.add(sign);
    made.truth = truth_of(QStringLiteral("contract"), QStringLiteral("Contract"), number, date, price, other);
    made.title = QStringLiteral("Договор № %1 от %2").arg(number, numeric_date(date));
    return made;
}

// ---- exchange-format XML ---------------------------------------------------------------------------

QString xml_escaped(QString text)
{
    // The ampersand has to be replaced first. Unlike the OpenDocument version, this one covers the
    // double quote, because the values go into quoted attributes and company names contain quotes.
    return text.replace(QLatin1Char('&'), QLatin1String("&amp;"))
        .replace(QLatin1Char('"'), QLatin1String("&quot;"))
        .replace(QLatin1Char('<'), QLatin1String("&lt;"))
        .replace(QLatin1Char('>'), QLatin1String("&gt;"));
}

// Starts with a space, so it can be joined straight to a tag name or to another attribute. The
// value is escaped here; callers must pass it raw, or it would be escaped twice.
QString attr(const char* name, const QString& value)
{
    return QLatin1Char(' ') + S(name) + QStringLiteral("=\"") + xml_escaped(value) + QLatin1Char('"');
}

// A person is written as three name parts and without "ИП", a company by its name with ИНН and
// КПП. The truth is adjusted for the first case at the end of exchange_xml().
QString party_xml(const char* element, const Party& p)
{
    QString id;
    if (p.ip) {
        const QStringList parts = p.head.nominative.split(QLatin1Char(' '));
        id = QStringLiteral("<СвИП") + attr("ИННФЛ", p.inn) + QStringLiteral("><ФИО") + attr("Фамилия", parts.at(0)) +
             attr("Имя", parts.at(1)) + attr("Отчество", parts.at(2)) + QStringLiteral("/></СвИП>");
    } else {
        id = QStringLiteral("<СвЮЛУч") + attr("НаимОрг", p.name) + attr("ИННЮЛ", p.inn) + attr("КПП", p.kpp) +
             QStringLiteral("/>");
    }
    return QStringLiteral("<%1><ИдСв>%2</ИдСв><Адрес><АдрИнф").arg(S(element), id) +
           attr("КодСтр", QStringLiteral("643")) + attr("АдрТекст", p.address) +
           QStringLiteral("/></Адрес></%1>").arg(S(element));
}

// 32 random hex digits cut as 8-4-4-4-12. They come from the shared generator, so the file names
// repeat with the seed, which a system GUID would not allow.
QString guid(Dice& d)
{
    QString hex;
    for (int i = 0; i < 32; ++i)
        hex += QString::number(d.range(0, 15), 16);
    return hex.left(8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20);
}

// A dot and two decimals, independent of the locale and of the money style, as the XML holds
// machine values.
QString number_xml(double value)
{
    return QString::number(value, 'f', 2);
}

// The seller's file of a счет-фактура or УПД (КНД 1115131) in format 5.01 or 5.03.
Made exchange_xml(Context& c, QString& file_name)
{
    Dice& d = c.dice;
    Made made;
    const bool v503 = d.chance(0.5);
    // Both the direction and the version are drawn before the parties, and the chosen version has
    // to agree in two places: the body and the version attribute of the root.
    const bool outgoing = d.chance(0.15);
    Party own = own_party(d);
    Party other = company(d);
    const Party& seller = outgoing ? own : other;
    const Party& buyer = outgoing ? other : own;
    const QString number = document_number(d);
    const QDate date = some_date(d);
    // No zero rate, so the rate attribute can always be written as a number with a percent sign.
    const int rate = d.pick(std::vector<int>{20, 22, 10});
    const std::vector<Item> lines = items(d, d.chance(0.3), rate, d.range(1, 6));
    const QString function = d.pick({"СЧФДОП", "СЧФДОП", "СЧФ", "ДОП"});
    // For an ИП the КПП part is empty, and the identifier is simply shorter.
    const QString receiver = QStringLiteral("2BM-") + buyer.inn + QLatin1Char('-') + buyer.kpp.left(9) + d.digits(6);
    const QString sender = QStringLiteral("2BE-") + seller.inn + d.digits(8);
    // The same identifier names the file and stands in the root element, and it contains both
    // participants, so the three must be built from the same strings.
    const QString id = QStringLiteral("ON_NSCHFDOPPR_%1_%2_%3_%4")
                           .arg(receiver, sender, date.toString(QStringLiteral("yyyyMMdd")), guid(d));
    file_name = id + QStringLiteral(".xml");
    qint64 sum = 0;
    qint64 vat = 0;
    qint64 total = 0;
    QString table = QStringLiteral("<ТаблСчФакт>");
    int n = 0;
    // Writes the rows and adds up the totals in whole kopecks; the conversion to rubles happens
    // per value. The attributes escape the quotes that some goods have in their names.
    for (const Item& item : lines) {
        table += QStringLiteral("<СведТов") + attr("НомСтр", QString::number(++n)) + attr("НаимТов", item.name) +
                 attr("ОКЕИ_Тов", item.okei) + attr("КолТов", QString::number(item.quantity)) +
                 attr("ЦенаТов", number_xml(kop(item.price))) + attr("СтТовБезНДС", number_xml(kop(item.sum))) +
                 attr("НалСт", QStringLiteral("%1%").arg(rate)) + attr("СтТовУчНал", number_xml(kop(item.total))) +
                 QStringLiteral("><Акциз><БезАкциз>без акциза</БезАкциз></Акциз><СумНал><СумНал>") +
                 number_xml(kop(item.vat)) + QStringLiteral("</СумНал></СумНал></СведТов>");
        sum += item.sum;
        vat += item.vat;
        total += item.total;
    }
    table += QStringLiteral("<ВсегоОпл") + attr("СтТовБезНДСВсего", number_xml(kop(sum))) +
             attr("СтТовУчНалВсего", number_xml(kop(total))) + QStringLiteral("><СумНалВсего><СумНал>") +
             number_xml(kop(vat)) + QStringLiteral("</СумНал></СумНалВсего></ВсегоОпл></ТаблСчФакт>");
    const QString parties = party_xml("СвПрод", seller) + party_xml("СвПокуп", buyer);
    QString body;
    // The versions differ in the names of the number and date attributes, and in the currency,
    // which is an element after the parties in 5.03 and an attribute in 5.01.
    if (v503) {
        body = QStringLiteral("<СвСчФакт") + attr("НомерДок", number) + attr("ДатаДок", numeric_date(date)) +
               QStringLiteral(">") + parties + QStringLiteral("<ДенИзм") + attr("КодОКВ", QStringLiteral("643")) +
               attr("НаимОКВ", QStringLiteral("Российский рубль")) + QStringLiteral("/></СвСчФакт>");
    } else {
        body = QStringLiteral("<СвСчФакт") + attr("НомерСчФ", number) + attr("ДатаСчФ", numeric_date(date)) +
               attr("КодОКВ", QStringLiteral("643")) + QStringLiteral(">") + parties + QStringLiteral("</СвСчФакт>");
    }
    const QString document =
        QStringLiteral("<Документ") + attr("КНД", QStringLiteral("1115131")) + attr("Функция", function) +
        attr("ПоФактХЖ", QStringLiteral("Документ об отгрузке товаров (выполнении работ), передаче "
                                        "имущественных прав (документ об оказании услуг)")) +
        attr("НаимДокОпр", function == QStringLiteral("СЧФ")
                               ? QStringLiteral("Счет-фактура")
                               : QStringLiteral("Счет-фактура и документ об отгрузке товаров "
                                                "(выполнении работ), передаче имущественных прав "
                                                "(документ об оказании услуг)")) +
        attr("ДатаИнфПр", numeric_date(date)) + attr("ВремИнфПр", QStringLiteral("12.00.00")) +
        attr("НаимЭконСубСост", seller.name) + QStringLiteral(">") + body + table + QStringLiteral("<Подписант") +
        attr("ОблПолн", QStringLiteral("6")) + attr("Статус", QStringLiteral("1")) +
        attr("ОснПолн", QStringLiteral("Должностные обязанности")) + QStringLiteral("><ЮЛ") +
        attr("ИННЮЛ", seller.inn) + attr("Должн", seller.head_title) + QStringLiteral("><ФИО") +
        attr("Фамилия", seller.head.nominative.section(QLatin1Char(' '), 0, 0)) +
        attr("Имя", seller.head.nominative.section(QLatin1Char(' '), 1, 1)) +
        QStringLiteral("/></ЮЛ></Подписант></Документ>");
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<Файл") +
                        attr("ИдФайл", id) + attr("ВерсФорм", v503 ? QStringLiteral("5.03") : QStringLiteral("5.01")) +
                        attr("ВерсПрог", QStringLiteral("1С:БУХГАЛТЕРИЯ 3.0")) + QStringLiteral("><СвУчДокОбор") +
                        attr("ИдОтпр", sender) + attr("ИдПол", receiver) + QStringLiteral("><СвОЭДОтпр") +
                        attr("НаимОрг", QStringLiteral("ООО \"Оператор ЭДО\"")) +
                        attr("ИННЮЛ", QStringLiteral("7605016030")) + attr("ИдЭДО", QStringLiteral("2BE")) +
                        QStringLiteral("/></СвУчДокОбор>") + document + QStringLiteral("</Файл>\n");
    // The XML declaration promises windows-1251, so the bytes must be in it. A missing codec or a
    // character outside the code page throws, as a silently damaged file would no longer match its
    // truth.
    auto encoder = QStringEncoder("windows-1251");
    QByteArray bytes = encoder.isValid() ? QByteArray(encoder(xml)) : QByteArray();
    if (!encoder.isValid() || encoder.hasError())
        throw std::runtime_error("exchange_xml: no windows-1251 encoder");
    made.layout.lines.clear();
    // The function code decides the type: a plain "СЧФ" is an invoice, and the other two codes
    // count as a УПД.
    made.truth = truth_of(QStringLiteral("exchange_xml"),
                          function == QStringLiteral("СЧФ") ? QStringLiteral("Invoice") : QStringLiteral("UPD"), number,
                          date, total, other);
    if (other.ip) // the file gives a person's name alone; "ИП" is how a reader shows it
        made.truth.company = QStringLiteral("ИП ") + other.head.nominative;
    made.bytes = bytes;
    return made;
}

// ---- assembly --------------------------------------------------------------------------------------

QStringList pdf_fonts()
{
    // Callers draw an index over the size of this list, so a font added here takes part without
    // further change, but it does alter the picks for a given seed.
    return {QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Serif"), QStringLiteral("DejaVu Sans Condensed")};
}

// Half of the names are the title itself, the rest imitate a scanner's number, underscores or a
// generic word. "Счет на оплату № 15" with underscores and without the sign becomes
// "Счет_на_оплату__15", with two underscores where the sign stood.
QString file_stem(Dice& d, const QString& title, int index)
{
    switch (d.range(0, 5)) {
    case 0: return QStringLiteral("doc%1").arg(index, 5, 10, QLatin1Char('0'));
    case 1: return QString(title).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QChar(0x2116));
    case 2: return QStringLiteral("Документ_%1").arg(index);
    default: return title;
    }
}

// "invoice_xlsx" has the content of a payment invoice and differs just in how it is saved. Any
// name not matched ends up as a contract, so a new form needs its own test here, and the XML form
// must not be sent this way.
Made make_form(const QString& form, Context& c)
{
    if (form == QStringLiteral("payment_invoice") || form == QStringLiteral("invoice_xlsx"))
        return payment_invoice(c);
    if (form == QStringLiteral("tax_invoice"))
        return tax_invoice(c, false);
    if (form == QStringLiteral("upd"))
        return tax_invoice(c, true);
    if (form == QStringLiteral("act"))
        return act(c);
    if (form == QStringLiteral("waybill"))
        return waybill(c);
    if (form == QStringLiteral("reconciliation"))
        return reconciliation(c);
    return contract(c);
}

// Titles take in document numbers, and those may hold a slash: "17/2026" becomes "17_2026", which
// would otherwise read as a folder.
QString safe_name(QString name)
{
    for (const QChar bad : {QLatin1Char('/'), QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('"')})
        name.replace(bad, QLatin1Char('_'));
    return name;
}

// Draws a round stamp over a finished page. The height y is in dots, as Painter::paint() returns
// it, while the sizes here are mm times dpm. The place varies a little, so it covers different
// parts of the signatures.
void stamp(QImage& page, double y, double dpm, const Party& party, Dice& d)
{
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing);
    const double r = 19 * dpm;
    const QPointF centre((12 + d.range(40, 120)) * dpm, y + d.range(-4, 6) * dpm);
    // The ink is partly transparent, so the text under the stamp stays visible through it.
    const QColor ink(40, 60, 170, 150);
    painter.setPen(QPen(ink, 0.6 * dpm));
    painter.drawEllipse(centre, r, r);
    painter.drawEllipse(centre, r * 0.72, r * 0.72);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(int(2.6 * dpm));
    font.setBold(true);
    painter.setFont(font);
    const QString ring = party.name.toUpper() + QStringLiteral(" * ИНН ") + party.inn + QStringLiteral(" * ");
    // The letters share the full circle evenly, so a longer name sets them closer. The text
    // contains fixed parts and is never empty, which keeps the division sound.
    const double step = 360.0 / double(ring.size());
    for (qsizetype i = 0; i < ring.size(); ++i) {
        // Each letter gets its own turn and shift. Without saving and restoring, the transforms
        // would pile up and the letters would spiral away.
        painter.save();
        painter.translate(centre);
        // Starts at the left of the circle and goes clockwise. The shift that follows is along the
        // turned axis, to 0.8 of the radius, between the inner circle at 0.72 and the outer one.
        painter.rotate(-90 + step * double(i));
        painter.translate(0, -r * 0.8);
        painter.drawText(QPointF(-1 * dpm, 0), QString(ring.at(i)));
        painter.restore();
    }
    font.setPixelSize(int(3.2 * dpm));
    painter.setFont(font);
    painter.drawText(QRectF(centre.x() - r * 0.6, centre.y() - r * 0.3, r * 1.2, r * 0.6), Qt::AlignCenter,
                     QStringLiteral("Для\nдокументов"));
}

} // namespace

// The names are compared as text in make_form() and make_text_documents(), so a change here must
// be made there too. The order is the order of generation; a form added at the end leaves the
// documents of the earlier ones as they were.
QStringList corpus_forms()
{
    return {QStringLiteral("payment_invoice"),
            QStringLiteral("tax_invoice"),
            QStringLiteral("upd"),
            QStringLiteral("act"),
            QStringLiteral("waybill"),
            QStringLiteral("reconciliation"),
            QStringLiteral("contract"),
            QStringLiteral("invoice_xlsx"),
            QStringLiteral("exchange_xml")};
}

// The positions matter, as own_party() reads entry 1 for the ИП. The first ИНН is a literal that
// own_party() repeats; the second gets its check digits here.
std::vector<OwnOrganisation> corpus_own_organisations()
{
    return {{QStringLiteral("7728123459"), QStringLiteral("ООО «Офис-Тест»")},
            {complete_inn12(QStringLiteral("5018041762")), QStringLiteral("ИП Соколова Марина Андреевна")}};
}

std::vector<CorpusDocument> make_text_documents(const CorpusOptions& options)
{
    // One generator serves the whole run, so the documents depend on the seed, the order of the
    // forms and the number per form.
    Dice dice(options.seed);
    std::vector<CorpusDocument> out;
    int index = 0;
    for (const QString& form : corpus_forms()) {
        for (int k = 0; k < options.per_form; ++k) {
            Context context{dice, dice.pick(std::vector<int>{0, 0, 1, 1, 2, 3, 4}), false};
            CorpusDocument document;
            // Counts from 1 across the forms without a restart, which keeps names such as
            // "doc00012" unique and drives the choice of the older formats.
            ++index;
            if (form == QStringLiteral("exchange_xml")) {
                QString name;
                // The XML brings its own bytes and a file name that must match the identifier
                // inside, so the naming and format steps below are skipped.
                Made made = exchange_xml(context, name);
                document.name = name;
                document.bytes = made.bytes;
                document.truth = made.truth;
                out.push_back(document);
                continue;
            }
            Made made = make_form(form, context);
            // Needed for "invoice_xlsx", whose builder labels the truth as a payment invoice.
            made.truth.form = form;
            document.truth = made.truth;
            const QString stem = safe_name(file_stem(dice, made.title, index));
            // Which file the form is saved as: contracts in Word or PDF, reconciliation acts in Excel or PDF,
            // the rest PDF drawn in one of the fonts or with the monospaced builder.
            const bool portrait = !made.layout.landscape;
            // Every fourth contract and reconciliation act comes in an older format; the choice uses no die,
            // so the rest of the corpus stays as it was.
            if ((form == QStringLiteral("contract") || form == QStringLiteral("reconciliation")) && k % 4 == 3) {
                // Chosen by index, which moves on by 4 between such documents of one form, so
                // index / 4 moves by 1 and the formats take turns. With four documents per form,
                // the fourth reconciliation act has index 24: 24 / 4 = 6, 6 % 5 = 1, an .rtf.
                static const char* const older[] = {".doc", ".rtf", ".odt", ".ods", ".xls"};
                const QString suffix = QLatin1String(older[(index / 4) % 5]);
                document.name = stem + suffix;
                document.bytes = suffix == QLatin1String(".doc")   ? test::make_doc(paragraphs(made.layout).join(u'\n'))
                                 : suffix == QLatin1String(".rtf") ? rtf(made.layout)
                                 : suffix == QLatin1String(".odt") ? odt(made.layout)
                                 : suffix == QLatin1String(".ods") ? ods(made.layout)
                                                                   : xls(made.layout);
                out.push_back(document);
                continue;
            }
            if (form == QStringLiteral("invoice_xlsx") ||
                (form == QStringLiteral("reconciliation") && dice.chance(0.5))) {
                // A reconciliation act comes here in half of the cases; "invoice_xlsx" does so
                // without a draw, as its test stands first. A further draw decides whether the
                // amounts are stored as numbers or as text.
                document.name = stem + QStringLiteral(".xlsx");
                document.bytes = xlsx(made.layout, dice.chance(0.5));
            } else if (form == QStringLiteral("contract") && dice.chance(0.5)) {
                document.name = stem + QStringLiteral(".docx");
                document.bytes = docx(made.layout);
            } else if (portrait && dice.chance(0.25)) {
                // Reached by a quarter of the portrait forms left over. Landscape ones go on to
                // the painted writer, because their columns do not fit 80 characters.
                document.name = stem + QStringLiteral(".pdf");
                document.bytes = mono_pdf(made.layout);
            } else {
                document.name = stem + QStringLiteral(".pdf");
                const QStringList fonts = pdf_fonts();
                document.bytes = painted_pdf(made.layout, fonts.at(dice.range(0, int(fonts.size()) - 1)), made.title);
            }
            out.push_back(document);
        }
    }
    // Names must be unique: a folder holds them all.
    std::map<QString, int> seen;
    for (CorpusDocument& document : out) {
        // The first document keeps its name, the second of the same name gets "_2". The suffix
        // goes before the last dot, so the dots of a date survive: "Акт сверки на 31.03.2026.pdf"
        // becomes "Акт сверки на 31.03.2026_2.pdf".
        const int times = seen[document.name]++;
        if (times) {
            const qsizetype dot = document.name.lastIndexOf(QLatin1Char('.'));
            document.name = document.name.left(dot) + QStringLiteral("_%1").arg(times + 1) + document.name.mid(dot);
        }
    }
    return out;
}

std::vector<CorpusDocument> make_scan_documents(const CorpusOptions& options)
{
    // The seed is altered so that scans do not start from the same sequence of draws as the text
    // documents made with the same options.
    Dice dice(options.seed ^ 0x5ca9u);
    // The scans go through these in turn. Each form here marks a line for the stamp and sets the
    // signer, and has to fit on one sheet; a form added to the list must do the same.
    static const char* const forms[] = {"payment_invoice", "tax_invoice", "upd", "act", "waybill"};
    std::vector<CorpusDocument> out;
    for (int i = 0; i < options.scans; ++i) {
        const QString form = S(forms[i % 5]);
        Context context{dice, dice.pick(std::vector<int>{0, 1, 2, 4}), false};
        Made made = make_form(form, context);
        // A resolution listed twice is twice as likely. The value is used for the pixel size of
        // the sheet, the metadata and the choice of fax files, so it is drawn once.
        const int dpi = dice.pick(std::vector<int>{150, 200, 200, 300, 300});
        const double dpm = dpi / 25.4;
        const bool landscape = made.layout.landscape;
        // A4 in pixels, rounded down: at 200 dpi a portrait sheet is 1653 by 2338. The sides
        // change places for landscape forms, which matches the width the layout assumes.
        QImage page(int((landscape ? 297 : 210) * dpm), int((landscape ? 210 : 297) * dpm), QImage::Format_RGB32);
        page.fill(Qt::white);
        double stamp_y = -1;
        {
            // The block ends this painter before stamp() opens its own on the same image, since an
            // image can have one active painter at a time.
            QPainter painter(&page);
            painter.setRenderHint(QPainter::TextAntialiasing);
            Painter drawer(
                painter, dpm,
                dice.pick(std::vector<QString>{QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Serif")}),
                landscape ? 210 : 297);
            // A scan is one sheet: the breaks of the printed form are dropped, and a form that ran over the
            // sheet would lose its end, which the scans must never do.
            made.layout.page_breaks.clear();
            bool over = false;
            // The callback is called when a line does not fit. Returning false stops the drawing,
            // and the flag turns the cut into an error below, so no scan is delivered with less
            // text than its truth claims.
            stamp_y = drawer.paint(made.layout, [&] {
                over = true;
                return false;
            });
            if (over)
                throw std::runtime_error("make_scan_documents: a form runs over one sheet");
        }
        // Drawn before the page is turned and given noise, so the stamp is distorted together with
        // the text.
        if (stamp_y >= 0)
            stamp(page, stamp_y, dpm, made.signer, dice);
        // 200 dpi is 200 / 0.0254 = 7874 dots per metre, the unit in which QImage keeps its
        // resolution.
        page.setDotsPerMeterX(int(dpi / 0.0254));
        page.setDotsPerMeterY(int(dpi / 0.0254));
        // The draws are in hundredths, which gives a turn from -1.2 to 1.2 and a noise from 0.02
        // to 0.09, both ends included.
        const double turn = dice.range(-120, 120) / 100.0;
        const double noise = dice.range(2, 9) / 100.0;
        const QImage shot = test::photographed(page, turn, noise, dice.next());
        CorpusDocument document;
        document.scan = true;
        document.truth = made.truth;
        const QString stem = QStringLiteral("scan_%1_%2").arg(i + 1, 3, 10, QLatin1Char('0')).arg(form);
        // Scans at fax resolutions come as a fax machine keeps them, in TIFF, in every fourth place; the
        // choice uses no die, so the rest of the corpus stays as it was.
        const int kind = dice.range(0, 3);
        // Depends on the position and on the resolution already drawn. A fourth scan at 300 dpi
        // goes on to the switch and comes in one of the usual formats.
        if (dpi <= 200 && i % 4 == 3) {
            document.name = QStringLiteral("fax_%1_%2dpi.tif").arg(i + 1, 3, 10, QLatin1Char('0')).arg(dpi);
            document.bytes = test::encoded(shot, "TIFF");
            out.push_back(document);
            continue;
        }
        // A quarter PNG, a quarter JPEG under a camera-like name, and half a PDF holding just the
        // picture. The names contain i, so they do not repeat.
        switch (kind) {
        case 0:
            document.name = stem + QStringLiteral(".png");
            document.bytes = test::encoded(shot, "PNG");
            break;
        case 1:
            document.name = QStringLiteral("IMG_%1.jpg").arg(4000 + i);
            document.bytes = test::encoded(shot, "JPG", dice.range(60, 85));
            break;
        default:
            document.name = stem + QStringLiteral(".pdf");
            document.bytes = test::image_only_pdf(shot, dpi, dice.range(65, 85));
            break;
        }
        out.push_back(document);
    }
    return out;
}

QByteArray truth_json(const DocumentTruth& truth, const std::vector<OwnOrganisation>& own)
{
    // Qt keeps the keys of an object sorted, so the order of these lines does not affect the file.
    // The amount stays a string, which preserves "1200.00" with its zeros and avoids floating
    // rounding. Number and ИНН may be empty where the document has none.
    QJsonObject object;
    object[QStringLiteral("form")] = truth.form;
    object[QStringLiteral("type")] = truth.type;
    object[QStringLiteral("number")] = truth.number;
    object[QStringLiteral("date")] = truth.date;
    object[QStringLiteral("amount")] = truth.amount;
    object[QStringLiteral("currency")] = truth.currency;
    object[QStringLiteral("company")] = truth.company;
    object[QStringLiteral("inn")] = truth.inn;
    QJsonArray organisations;
    for (const OwnOrganisation& o : own)
        organisations.append(QJsonObject{{QStringLiteral("inn"), o.inn}, {QStringLiteral("name"), o.name}});
    // The user's own organisations go along with each truth, so a reader of the JSON can tell them
    // from the counterparty without another file.
    object[QStringLiteral("own")] = organisations;
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

namespace {

// Mail headers have to be ASCII, so Cyrillic text is put in as Base64 of its UTF-8 bytes with the
// charset named in front.
QByteArray encoded_word(const QString& text)
{
    return "=?UTF-8?B?" + text.toUtf8().toBase64() + "?=";
}

// Cuts the Base64 into lines of 76 characters, each ended by CR LF. 100 bytes become 136
// characters, that is one line of 76 and one of 60. Empty input gives an empty body.
QByteArray base64_body(const QByteArray& bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        out += encoded.mid(at, 76) + "\r\n";
    return out;
}

// With a content id the part is inline and the HTML can refer to it by "cid:"; without one it is
// an ordinary attachment. The empty line between headers and body is required, as without it the
// body would be read as headers.
QByteArray mime_part(const QByteArray& type, const QString& name, const QByteArray& bytes,
                     const QByteArray& content_id = {})
{
    QByteArray part = "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n";
    if (!name.isEmpty())
        part += "Content-Disposition: " + QByteArray(content_id.isEmpty() ? "attachment" : "inline") + "; filename=\"" +
                encoded_word(name) + "\"\r\n";
    if (!content_id.isEmpty())
        part += "Content-ID: <" + content_id + ">\r\n";
    return part + "\r\n" + base64_body(bytes);
}

// The result begins with its own Content-Type header, so it can be used as a part inside another
// multipart or straight after the headers of a mail. Nested levels need different boundaries,
// which the callers get by their prefixes.
QByteArray multipart(const QByteArray& subtype, const QByteArray& boundary, const std::vector<QByteArray>& parts)
{
    QByteArray out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const QByteArray& part : parts)
        out += "--" + boundary + "\r\n" + part + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

// Starts with a real signature of the format and is padded with one character to the exact size.
// That suffices for telling the type and the size, but the picture can't be decoded. The size must
// be at least that of the signature.
QByteArray picture(const QByteArray& head, int size, char fill)
{
    return head + QByteArray(size - head.size(), fill);
}

} // namespace

std::vector<CorpusMail> make_corpus_mails(const std::vector<CorpusDocument>& documents)
{
    // The same logos in every mail that shows them, as a sender's template does.
    const QByteArray logo = picture("\x89PNG\r\n\x1a\n", 30000, 'L');
    const QByteArray badge = picture("\x89PNG\r\n\x1a\n", 8000, 'B');
    const QByteArray spacer = picture("GIF89a", 3000, 'S');
    // A fixed start, so the mails do not depend on when the corpus is made.
    const QDateTime first(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    std::vector<CorpusMail> mails;
    // Builds one mail around one document. What goes along with it follows from the index and not
    // from a draw: every third mail is signed, every fourth is designed with pictures, and index 0
    // or 12 is both. The repeated mail has the same index, hence the same make-up.
    const auto send = [&](const CorpusDocument& document, size_t i, bool again) {
        CorpusMail mail;
        const bool signed_ = i % 3 == 0;
        const bool designed = i % 4 == 0;
        std::vector<QByteArray> parts;
        const QByteArray text_part =
            "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            base64_body(QStringLiteral("Добрый день! Документы во вложении.").toUtf8());
        if (designed) {
            const QByteArray html =
                "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                base64_body(QByteArrayLiteral("<p>Добрый день! Документы во вложении.</p>"
                                              "<img src=\"cid:logo@sender.ru\"><img src=\"cid:badge@sender.ru\">"));
            // Nested as mail programs do it: plain text and HTML as alternatives, and these
            // together with the two pictures the HTML shows. The ids must match the "cid:"
            // references in the HTML above.
            parts.push_back(
                multipart("related", "rel-" + QByteArray::number(qulonglong(i)),
                          {multipart("alternative", "alt-" + QByteArray::number(qulonglong(i)), {text_part, html}),
                           mime_part("image/png", QStringLiteral("image001.png"), logo, "logo@sender.ru"),
                           mime_part("image/png", QStringLiteral("image002.png"), badge, "badge@sender.ru")}));
            // Attached without an id, so nothing in the text refers to it. That is why it is
            // counted as a small picture and not as one in the text.
            parts.push_back(mime_part("image/gif", QStringLiteral("spacer.gif"), spacer));
            mail.in_text = 2;
            mail.small_pictures = 1;
        } else {
            parts.push_back(text_part);
        }
        parts.push_back(mime_part("application/octet-stream", document.name, document.bytes));
        // The counters state what a reader of the mail should find, so they must change along with
        // the parts added above and below.
        mail.documents = 1;
        mail.copies = again ? 1 : 0;
        if (signed_) {
            // A signature of its own bytes per document, as each is signed apart.
            const QString signature =
                i % 2 ? document.name + QStringLiteral(".sig")
                      : document.name.left(document.name.lastIndexOf(u'.')) + QStringLiteral(".p7s");
            // For "doc00007.pdf" an odd index gives "doc00007.pdf.sig" and an even one
            // "doc00007.p7s". The content names the document, so signatures of different documents
            // have different bytes.
            parts.push_back(
                mime_part("application/pkcs7-signature", signature, "PKCS#7 signature of " + document.name.toUtf8()));
            mail.signatures = 1;
        }
        // The mails are ten minutes apart by index, and a repeat comes exactly one day after its
        // original. With the other sender this makes it a separate mail, while the document inside
        // has the same bytes.
        const QDateTime date = first.addSecs(qint64(i) * 600 + (again ? 86400 : 0));
        const QByteArray sender = again ? "buh-copy@sender.ru" : "buh@sender.ru";
        // The Date format of Qt used here has English names whatever the locale, so Latin-1 loses
        // nothing. No empty line is added after the last header, because multipart() starts with
        // one more header and brings the empty line itself.
        mail.raw = "From: " + sender + "\r\nSubject: " + encoded_word(QStringLiteral("Документы")) +
                   "\r\nDate: " + date.toString(Qt::RFC2822Date).toLatin1() + "\r\nMIME-Version: 1.0\r\n" +
                   multipart("mixed", "mix-" + QByteArray::number(qulonglong(i)), parts);
        mails.push_back(std::move(mail));
    };
    // The originals come first, the repeats after them, for every fifth document from the first.
    // Twelve documents give 12 + 3 = 15 mails, and none give an empty list.
    for (size_t i = 0; i < documents.size(); ++i)
        send(documents[i], i, false);
    for (size_t i = 0; i < documents.size(); i += 5)
        send(documents[i], i, true);
    return mails;
}

} // namespace quillby::bench
