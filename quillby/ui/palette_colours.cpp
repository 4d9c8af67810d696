#include "quillby/ui/palette_colours.h"

#include <QEvent>
#include <QWidget>

#include <cmath>

namespace quillby {

namespace {

// Where text as light as this reads as well on black as on white.
constexpr double MIDDLE_LUMINANCE = 0.179;
// The lightness of a mark's shade under light text, before it is moved for contrast.
constexpr double DARK_SHADE_LIGHTNESS = 0.24;
constexpr double DARK_SHADE_MAX_SATURATION = 0.55;
constexpr double LIGHTNESS_STEP = 0.02;

double linear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

bool is_light_text(const QColor& text)
{
    return relative_luminance(text) > MIDDLE_LUMINANCE;
}

// colour, made darker (or lighter) in steps of its lightness until it reads against other; black or
// white when no shade of its hue does.
QColor moved_until_readable(const QColor& colour, const QColor& other, bool darker)
{
    QColor hsl = colour.toHsl();
    const double hue = qMax(0.0f, hsl.hslHueF());
    const double saturation = hsl.hslSaturationF();
    double lightness = hsl.lightnessF();
    QColor moved = colour;
    while (contrast_ratio(moved, other) < MIN_TEXT_CONTRAST) {
        if ((darker && lightness <= 0) || (!darker && lightness >= 1))
            return darker ? QColor(Qt::black) : QColor(Qt::white);
        lightness = qBound(0.0, lightness + (darker ? -LIGHTNESS_STEP : LIGHTNESS_STEP), 1.0);
        moved = QColor::fromHslF(float(hue), float(saturation), float(lightness));
    }
    return moved;
}

// A colour with transparency as it shows over background.
QColor over(const QColor& colour, const QColor& background)
{
    const double a = colour.alphaF();
    return QColor::fromRgbF(float(colour.redF() * a + background.redF() * (1 - a)),
                            float(colour.greenF() * a + background.greenF() * (1 - a)),
                            float(colour.blueF() * a + background.blueF() * (1 - a)));
}

class ReadableText : public QObject {
public:
    ReadableText(QWidget* widget, QPalette::ColorRole background, std::function<QColor(const QPalette&)> colour)
        : QObject(widget), m_widget(widget), m_background(background), m_colour(std::move(colour))
    {
        widget->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::PaletteChange || type == QEvent::ApplicationPaletteChange || type == QEvent::StyleChange)
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        if (m_applying)
            return;
        m_applying = true;
        QPalette palette = m_widget->palette();
        const QColor text = m_colour(palette);
        const QColor link = readable_text(palette.color(QPalette::Link), palette.color(m_background));
        if (palette.color(QPalette::WindowText) != text || palette.color(QPalette::Text) != text ||
            palette.color(QPalette::Link) != link) {
            for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                palette.setColor(group, QPalette::WindowText, text);
                palette.setColor(group, QPalette::Text, text);
                palette.setColor(group, QPalette::Link, link);
            }
            m_widget->setPalette(palette);
        }
        m_applying = false;
    }

    QWidget* m_widget;
    QPalette::ColorRole m_background;
    std::function<QColor(const QPalette&)> m_colour;
    bool m_applying = false;
};

} // namespace

double relative_luminance(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrast_ratio(const QColor& a, const QColor& b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

bool is_dark(const QColor& base, const QColor& text)
{
    return relative_luminance(text) > relative_luminance(base);
}

QColor tinted_background(const QColor& tint, const QColor& text)
{
    if (!is_light_text(text))
        return moved_until_readable(tint, text, false);
    const QColor hsl = tint.toHsl();
    const QColor shade = QColor::fromHslF(qMax(0.0f, hsl.hslHueF()),
                                          float(qMin(double(hsl.hslSaturationF()), DARK_SHADE_MAX_SATURATION)),
                                          float(DARK_SHADE_LIGHTNESS));
    return moved_until_readable(shade, text, true);
}

QColor tinted_background(const QColor& tint, const QPalette& palette)
{
    return tinted_background(tint, palette.color(QPalette::Text));
}

QColor readable_text(const QColor& wanted, const QColor& background)
{
    const QColor shown = over(wanted, background);
    if (contrast_ratio(shown, background) >= MIN_TEXT_CONTRAST)
        return wanted;
    return moved_until_readable(shown, background, is_light_text(background));
}

void keep_readable(QWidget* widget, QPalette::ColorRole background, std::function<QColor(const QPalette&)> colour)
{
    new ReadableText(widget, background, std::move(colour));
}

QColor secondary_text(const QPalette& palette, QPalette::ColorRole background)
{
    return readable_text(palette.color(QPalette::PlaceholderText), palette.color(background));
}

QColor error_text(const QPalette& palette)
{
    return readable_text(QColor(0xb0, 0x00, 0x20), palette.color(QPalette::Window));
}

} // namespace quillby
