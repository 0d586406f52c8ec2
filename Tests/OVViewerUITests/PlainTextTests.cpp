#include "OVViewerUI/PlainText.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

#include "Fixtures/ScopedEnv.hpp"
#include "OVViewerUITests/TestApplication.hpp"

using namespace ov;
using namespace ov::test;

namespace {

// Texts a hostile host or server could send, each with what would turn it into markup.
const QString hostile[] = {
    "Signaling error: <a href='https://example.invalid/'>details</a>",
    "<b>bold</b> & <i>italic</i>",
    "<img src='file:///etc/passwd'>",
    "two\nlines & a <table>",
    "plain",
};

// How a label draws its text: as markup when its format says so or, left to detection, when the
// text looks like markup.
bool drawsAsMarkup(const QLabel& label) {
    return label.textFormat() == Qt::RichText ||
           (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

class PlainTextTest : public ::testing::Test {
public:
    ScopedEnv platform{"QT_QPA_PLATFORM", std::string("offscreen")};
    TestApplication<QApplication> application;
};

} // namespace

TEST_F(PlainTextTest, AMessageBoxShowsItsTextAndInformativeTextAsGiven) {
    for (const QString& text : hostile) {
        QMessageBox box;
        box.setText(text);
        box.setInformativeText(text);
        PlainText::apply(box);
        int shown = 0;
        for (const QLabel* label : box.findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue; // the icon
            EXPECT_FALSE(drawsAsMarkup(*label)) << label->objectName().toStdString() << ": " << text.toStdString();
            EXPECT_EQ(label->text(), text);
            ++shown;
        }
        EXPECT_EQ(shown, 2) << text.toStdString();
    }
}

TEST_F(PlainTextTest, AToolTipShowsTheTextAsGiven) {
    for (const QString& text : hostile) {
        const QString tip = PlainText::toolTip(text);
        // A tool tip is markup exactly when it looks like it; this one draws the text and nothing else.
        ASSERT_TRUE(Qt::mightBeRichText(tip)) << tip.toStdString();
        QTextDocument document;
        document.setHtml(tip);
        EXPECT_EQ(document.toPlainText(), text) << tip.toStdString();
        EXPECT_EQ(tip.indexOf("<a "), -1) << tip.toStdString();
        EXPECT_EQ(tip.indexOf("<img"), -1) << tip.toStdString();
    }
}

TEST_F(PlainTextTest, AMenuItemsAmpersandsStandForThemselves) {
    QAction action(PlainText::literalAmpersands("Remove Tom & &Jerry"));
    EXPECT_EQ(QKeySequence::mnemonic(action.text()), QKeySequence());
    EXPECT_EQ(action.iconText(), "Remove Tom & &Jerry");
}
