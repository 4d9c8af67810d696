#pragma once
// Colours chosen for the palette in use, light or dark, so that text on them reads at a contrast of
// at least 4.5:1.

#include <QColor>
#include <QPalette>

#include <functional>

class QWidget;

namespace quillby {

inline constexpr double MIN_TEXT_CONTRAST = 4.5;

// Relative luminance of an sRGB colour: 0 for black, 1 for white.
[[nodiscard]] double relative_luminance(const QColor& colour);
// (lighter + 0.05) / (darker + 0.05): 1 for equal colours, 21 for black on white.
[[nodiscard]] double contrast_ratio(const QColor& a, const QColor& b);

// Whether text is lighter than base: a dark palette.
[[nodiscard]] bool is_dark(const QColor& base, const QColor& text);

// A background of tint's hue behind text: tint itself under dark text, a dark shade of its hue under
// light text, in either case moved away from the text until the text reads on it.
[[nodiscard]] QColor tinted_background(const QColor& tint, const QColor& text);
// The same for a list or an editor under palette: behind its Text, over its Base.
[[nodiscard]] QColor tinted_background(const QColor& tint, const QPalette& palette);

// wanted, or a darker or lighter colour of its hue where wanted does not read on background.
[[nodiscard]] QColor readable_text(const QColor& wanted, const QColor& background);

// Gives widget's text (its WindowText and Text) the colour that colour picks from the palette it
// has, and its links a colour that reads on the palette's background role, now and whenever that
// palette or the style changes.
void keep_readable(QWidget* widget, QPalette::ColorRole background, std::function<QColor(const QPalette&)> colour);

// The secondary text over a palette's role, such as a hint: its placeholder colour where that reads,
// else one nearer its text colour.
[[nodiscard]] QColor secondary_text(const QPalette& palette, QPalette::ColorRole background);
// An error's red where it reads on the palette's window, else a lighter or darker red.
[[nodiscard]] QColor error_text(const QPalette& palette);

} // namespace quillby
