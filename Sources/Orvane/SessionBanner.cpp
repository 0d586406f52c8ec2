#include "Orvane/SessionBanner.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

#include "OVViewerUI/WindowHints.hpp"

namespace ov {

namespace {

constexpr int dotSize = 10;
constexpr int spacing = 10;
constexpr int sideInset = 14;
constexpr qreal cornerRadius = 12;
constexpr qreal backgroundOpacity = 0.85;

// The red dot at the row's start.
class Dot : public QWidget {
public:
    Dot() { setFixedSize(dotSize, dotSize); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 59, 48));
        painter.drawEllipse(rect());
    }
};

} // namespace

const char* BannerView::text(bool controlled) {
    return controlled ? "Your screen is being controlled remotely" : "Your screen is being viewed remotely";
}

BannerView::BannerView(std::function<void()> onDisconnect, bool controlled) : onDisconnect_(std::move(onDisconnect)) {
    setFixedSize(width, height);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(sideInset, 0, sideInset, 0);
    row->setSpacing(spacing);
    row->addWidget(new Dot, 0, Qt::AlignVCenter);

    text_ = new QLabel;
    QFont font = text_->font();
    font.setWeight(QFont::Medium);
    text_->setFont(font);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    text_->setPalette(palette);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    button_ = new QPushButton("Disconnect");
    button_->setFocusPolicy(Qt::NoFocus);
    QFont small = button_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    button_->setFont(small);
    connect(button_, &QPushButton::clicked, this, [this] {
        if (onDisconnect_) onDisconnect_();
    });
    row->addWidget(button_, 0, Qt::AlignVCenter);
    setControlled(controlled);
}

void BannerView::setControlled(bool controlled) {
    text_->setText(text(controlled));
    setWindowTitle(text(controlled));
}

void BannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, QColor::fromRgbF(0, 0, 0, backgroundOpacity));
}

SessionBanner::SessionBanner() = default;
SessionBanner::~SessionBanner() = default;

void SessionBanner::show(std::function<void()> onDisconnect, bool controlled) {
    if (panel_) return;
    auto panel = std::make_unique<BannerView>(std::move(onDisconnect), controlled);
    // A tool window that stays above the others, on every desktop, and is shown without taking
    // the focus from the application in front.
    panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    // Only the rounded panel is seen, also on an X server without a compositor, where the
    // transparent corners would show black.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, BannerView::width, BannerView::height), cornerRadius, cornerRadius);
    panel->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    panel->setObjectName("sessionBanner");
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        panel->move(visible.left() + visible.width() / 2 - BannerView::width / 2, visible.top() + topGap);
    } else {
        panel->move(0, 0);
    }
    panel->show();
    panel->raise();
    WindowHints::stickAbove(*panel);
    panel_ = std::move(panel);
}

void SessionBanner::setControlled(bool controlled) {
    if (panel_) panel_->setControlled(controlled);
}

void SessionBanner::hide() {
    if (!panel_) return;
    panel_->hide();
    // Deleted once the event loop is back: hide may run from the banner's own button.
    panel_.release()->deleteLater();
}

} // namespace ov
