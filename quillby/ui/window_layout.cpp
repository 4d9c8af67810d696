#include "quillby/ui/window_layout.h"

#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/table_view.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QScreen>
#include <QTableView>

#include <exception>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lcLayout, "quillby.ui.layout")

// How much of a remembered window must show on a screen for it to stay there: enough of the title bar
// to take hold of it.
constexpr int MIN_SHOWN_WIDTH = 200;
constexpr int MIN_SHOWN_HEIGHT = 60;

QList<QRect> screen_areas()
{
    QList<QRect> areas;
    for (const QScreen* screen : QGuiApplication::screens())
        areas << screen->availableGeometry();
    return areas;
}

QRect primary_area()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QStringList column_titles(const QTableView* table)
{
    QStringList titles;
    const QAbstractItemModel* model = table->model();
    for (int c = 0; model && c < model->columnCount(); ++c)
        titles << model->headerData(c, Qt::Horizontal).toString();
    return titles;
}

// The lists whose headers are kept: every named table view of the window.
QList<QTableView*> named_tables(const QMainWindow& window)
{
    QList<QTableView*> tables;
    for (QTableView* table : window.findChildren<QTableView*>())
        if (!table->objectName().isEmpty())
            tables << table;
    return tables;
}

Json header_json(const QTableView* table)
{
    Json titles = Json::array();
    for (const QString& title : column_titles(table))
        titles.push_back(title.toStdString());
    return Json{{"columns", titles},
                {"state", table->horizontalHeader()->saveState().toBase64().toStdString()},
                {"widths_kept", widths_kept(table)}};
}

// A header stored for other columns (an older version's list) is passed over.
void restore_header(const Json& stored, QTableView* table)
{
    if (!stored.is_object() || !stored.contains("columns") || !stored.contains("state") ||
        !stored["state"].is_string() || !stored["columns"].is_array())
        return;
    QStringList titles;
    for (const Json& title : stored["columns"])
        titles << (title.is_string() ? QString::fromStdString(title.get<std::string>()) : QString());
    if (titles != column_titles(table))
        return;
    const QByteArray state = QByteArray::fromBase64(QByteArray::fromStdString(stored["state"].get<std::string>()));
    if (!table->horizontalHeader()->restoreState(state))
        return;
    const auto kept = stored.find("widths_kept");
    keep_widths(table, kept != stored.end() && kept->is_boolean() && kept->get<bool>());
}

int json_int(const Json& object, const char* key, bool* ok)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        *ok = false;
        return 0;
    }
    return found->get<int>();
}

} // namespace

QSize fitted_size(const QSize& wanted, const QRect& available)
{
    if (!available.isValid())
        return wanted;
    return wanted.boundedTo(available.size());
}

QRect placed_rect(const QRect& remembered, const QList<QRect>& available, const QRect& primary)
{
    const QRect* home = nullptr;
    qint64 best = 0;
    for (const QRect& area : available) {
        const QRect shown = remembered.intersected(area);
        if (shown.width() < qMin(MIN_SHOWN_WIDTH, remembered.width()) ||
            shown.height() < qMin(MIN_SHOWN_HEIGHT, remembered.height()))
            continue;
        if (const qint64 size = qint64(shown.width()) * shown.height(); size > best) {
            best = size;
            home = &area;
        }
    }
    if (!home) {
        QRect centred(QPoint(), fitted_size(remembered.size(), primary));
        centred.moveCenter(primary.center());
        return centred;
    }
    QRect placed(remembered.topLeft(), fitted_size(remembered.size(), *home));
    if (placed.right() > home->right())
        placed.moveRight(home->right());
    if (placed.bottom() > home->bottom())
        placed.moveBottom(home->bottom());
    if (placed.left() < home->left())
        placed.moveLeft(home->left());
    if (placed.top() < home->top())
        placed.moveTop(home->top());
    return placed;
}

QRect available_area(const QWidget* widget)
{
    const QWidget* shown = widget ? widget->window() : nullptr;
    if (shown && !shown->isVisible() && shown->parentWidget())
        shown = shown->parentWidget()->window();
    if (const QScreen* screen = shown ? shown->screen() : nullptr)
        return screen->availableGeometry();
    return primary_area();
}

void fit_to_screen(QDialog& dialog, const QSize& wanted)
{
    QSize size = wanted;
    if (size.isEmpty()) {
        if (QLayout* layout = dialog.layout())
            layout->activate();
        size = dialog.testAttribute(Qt::WA_Resized) ? dialog.size() : dialog.sizeHint();
    }
    dialog.resize(fitted_size(size, available_area(&dialog)));
}

void restore_layout(Database& db, QMainWindow& window, const QSize& first_size)
{
    Json stored;
    try {
        stored = Settings(db).value(SettingKey::WindowGeometry);
    } catch (const std::exception& e) {
        qCWarning(lcLayout) << "window geometry not read:" << e.what();
    }
    bool ok = stored.is_object();
    const QRect remembered = ok ? QRect(json_int(stored, "x", &ok), json_int(stored, "y", &ok),
                                        json_int(stored, "width", &ok), json_int(stored, "height", &ok))
                                : QRect();
    if (ok && remembered.isValid()) {
        const QRect placed = placed_rect(remembered, screen_areas(), primary_area());
        window.move(placed.topLeft());
        window.resize(placed.size());
        const auto maximised = stored.find("maximized");
        if (maximised != stored.end() && maximised->is_boolean() && maximised->get<bool>())
            window.setWindowState(window.windowState() | Qt::WindowMaximized);
    } else {
        window.resize(fitted_size(first_size, primary_area()));
    }

    for (QTableView* table : named_tables(window)) {
        try {
            restore_header(Settings(db).named_value(NamedSettingKey::ListHeader, table->objectName()).value_or(Json()),
                           table);
        } catch (const std::exception& e) {
            qCWarning(lcLayout) << "list header not read:" << table->objectName() << e.what();
        }
    }
}

void save_layout(Database& db, const QMainWindow& window)
{
    // The place and size to come back to from a maximised window are its normal ones; pos() and
    // normalGeometry() differ by the frame, which move() counts in.
    const QPoint frame = window.geometry().topLeft() - window.pos();
    const QRect normal = window.isMaximized() || window.isFullScreen()
                             ? QRect(window.normalGeometry().topLeft() - frame, window.normalGeometry().size())
                             : QRect(window.pos(), window.size());
    Settings(db).set_value(SettingKey::WindowGeometry, Json{{"x", normal.x()},
                                                            {"y", normal.y()},
                                                            {"width", normal.width()},
                                                            {"height", normal.height()},
                                                            {"maximized", window.isMaximized()}});
    for (const QTableView* table : named_tables(window))
        Settings(db).set_named_value(NamedSettingKey::ListHeader, table->objectName(), header_json(table));
}

} // namespace quillby
