#pragma once
// Windows that fit their screen, and the window's place, size and list columns kept between sessions.

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

class QDialog;
class QMainWindow;
class QTableView;
class QWidget;

namespace quillby {

class Database;

// The size a window first gets: wanted where it fits in available, else as much of it as does.
[[nodiscard]] QSize fitted_size(const QSize& wanted, const QRect& available);

// Where a remembered window goes, given the screens' available areas now. Still on one of them (a
// good part of it shows there): where it was, shrunk and moved into that area as needed. On none (its
// screen is gone): its size within primary, centred there.
[[nodiscard]] QRect placed_rect(const QRect& remembered, const QList<QRect>& available, const QRect& primary);

// The available area of the screen that widget's window is on (the parent's for a dialog not yet
// shown), else of the primary screen.
[[nodiscard]] QRect available_area(const QWidget* widget);

// Resizes dialog to wanted, or to what its layout asks for when wanted is empty, within the screen
// its parent window is on.
void fit_to_screen(QDialog& dialog, const QSize& wanted = {});

// The window's place, size, maximised state and every named list's header (column widths and
// order, sort column), as the last session left them; the first time, a size that fits the screen.
// Unreadable or stale settings are passed over: the window keeps its defaults.
void restore_layout(Database& db, QMainWindow& window, const QSize& first_size);
// Stores what restore_layout reads. Throws DatabaseError.
void save_layout(Database& db, const QMainWindow& window);

} // namespace quillby
