/*
 * Runs real message boxes through AlertBox and checks the answer codes, button layout, form values
 * and label format. Running an alert blocks until a button is pressed, so whenShown arms a timer
 * that clicks from inside the event loop. Other checks only need AlertBox::build, which gives a
 * box that can be inspected without being shown. Tests that go through LKCommonUtil::showAlert
 * call AlertBox::install first, and the worker-thread test clears the shared presenter when it is
 * done.
 */
#include "AlertBox.h"
#include "core/LKCommonUtil.h"
#include "support/SpinUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <thread>

namespace {
// Acts on the alert as soon as it is shown (the test's "user").
void whenShown(std::function<void(QMessageBox*)> act)
{
    // Created on the calling thread, so it ticks only while that thread runs an event loop, such
    // as the one inside the alert.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                // Stopped before act, so a later tick cannot act a second time; deleteLater
                // because this code runs inside the timer's own signal.
                timer->stop();
                timer->deleteLater();
                act(box);
                return;
            }
        }
    });
    timer->start();
}

QPushButton* buttonTitled(QMessageBox* box, const QString& title)
{
    // Matches the whole text and returns the first hit; null when no button has that title, which
    // callers that click at once must rule out.
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}

int answerByClicking(const char* left, const char* middle, const char* right, const char* click,
                     std::vector<int>* xOrder = nullptr)
{
    AlertRequest request{QStringLiteral("text"), QStringLiteral("title"), QString::fromLatin1(left),
                         QString::fromLatin1(middle), QString::fromLatin1(right)};
    // Armed before run, which does not return until the click; the captured pointers stay valid
    // for the same reason.
    whenShown([=](QMessageBox* box) {
        // Measured before the click, while the box is still laid out; a title without a button
        // adds no entry.
        if (xOrder)
            for (const char* t : {left, middle, right})
                if (QPushButton* b = buttonTitled(box, QString::fromLatin1(t)))
                    xOrder->push_back(b->mapTo(box, QPoint(0, 0)).x());
        buttonTitled(box, QString::fromLatin1(click))->click();
    });
    return AlertBox::run(request);
}
} // namespace

TEST(AlertBox, AnswersCountButtonsFromTheRight)
{
    // An empty title takes no number: with Cancel, "", OK the left button answers 1001, but with
    // three titles the left one answers 1002.
    const struct { const char* left; const char* middle; const char* right; const char* click; int answer; } cases[] = {
        {"Cancel", "", "OK", "OK", 1000},
        {"Cancel", "", "OK", "Cancel", 1001},
        {"Left", "Middle", "Right", "Right", 1000},
        {"Left", "Middle", "Right", "Middle", 1001},
        {"Left", "Middle", "Right", "Left", 1002},
        {"", "", "Alone", "Alone", 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerByClicking(c.left, c.middle, c.right, c.click), c.answer) << c.click << " of " << c.left << c.middle << c.right;
}

TEST(AlertBox, ButtonsStandLeftMiddleRightAndRightIsDefault)
{
    std::vector<int> x;
    answerByClicking("Left", "Middle", "Right", "Right", &x);
    ASSERT_EQ(x.size(), 3u);
    EXPECT_LT(x[0], x[1]);
    EXPECT_LT(x[1], x[2]);

    // The empty middle title leaves two buttons, so Escape has to land on the left one.
    AlertRequest request{QString(), QStringLiteral("t"), QStringLiteral("Cancel"), QString(), QStringLiteral("OK")};
    std::unique_ptr<QMessageBox> box(AlertBox::build(request));
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("OK"));
    EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
}

TEST(AlertBox, AccessoryFormValuesComeBack)
{
    // addField returns the index into form.fields, which is used below to read the values back.
    AlertAccessory form;
    const int user = form.addField(AlertAccessory::Field::Kind::Text, QStringLiteral("Username"), QStringLiteral("anonymous"));
    const int pass = form.addField(AlertAccessory::Field::Kind::Password, QStringLiteral("Password"), QStringLiteral("******"));
    const int keep = form.addField(AlertAccessory::Field::Kind::CheckBox, QStringLiteral("Remember in keyring"), {}, {}, true);
    whenShown([](QMessageBox* box) {
        // Children come in creation order, so edits[0] is the user name and edits[1] the password.
        const auto edits = box->findChildren<QLineEdit*>();
        ASSERT_EQ(edits.size(), 2);
        EXPECT_EQ(edits[0]->placeholderText(), QStringLiteral("anonymous"));
        EXPECT_EQ(edits[1]->echoMode(), QLineEdit::Password);
        edits[0]->setText(QStringLiteral("anna"));
        edits[1]->setText(QStringLiteral("s\u00e9cret"));
        box->findChild<QCheckBox*>()->setChecked(false);
        buttonTitled(box, QStringLiteral("OK"))->click();
    });
    AlertBox::install();
    EXPECT_EQ(LKCommonUtil::showAlert(QString(), QStringLiteral("login"), QStringLiteral("Cancel"), QString(),
                                      QStringLiteral("OK"), &form), 1000);
    EXPECT_EQ(form.fields[user].text, QStringLiteral("anna"));
    EXPECT_EQ(form.fields[pass].text, QStringLiteral("s\u00e9cret"));
    EXPECT_FALSE(form.fields[keep].checked);
}

TEST(AlertBox, AWorkerThreadGetsTheAnswerOfTheMainThreadsDialog)
{
    AlertBox::install();
    // -1 means not answered yet; real answers start at 1000.
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        answer = LKCommonUtil::showAlert(QStringLiteral("P2P module needs update, download now?"), QStringLiteral("Larkspan"),
                                         QStringLiteral("Cancel"), QString(), QStringLiteral("OK"));
    });
    whenShown([](QMessageBox* box) { buttonTitled(box, QStringLiteral("Cancel"))->click(); });
    // Keeps the main thread's events running so the dialog can appear. Joining first would
    // deadlock: the worker waits for the dialog, the dialog for this thread.
    spinUntil([&] { return answer.load() >= 0; });
    worker.join();
    EXPECT_EQ(answer.load(), 1001);
    AlertPresenter::setPresenter({});
}

TEST(AlertBox, OutsideTextsShowAsTheyAreNotAsMarkup)
{
    AlertRequest r;
    r.title = QStringLiteral("Transfer \"<b>big</b>.avi\" requires login.");
    r.text = QStringLiteral("<img src=\"x\"> from <i>host</i>");
    r.rightButton = QStringLiteral("OK");
    std::unique_ptr<QMessageBox> box(AlertBox::build(r));
    // Counts the matching labels, so the test cannot pass by finding none; other labels in the box
    // are skipped.
    int seen = 0;
    for (QLabel* l : box->findChildren<QLabel*>()) {
        if (l->text() != r.title && l->text() != r.text)
            continue;
        ++seen;
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
    }
    EXPECT_EQ(seen, 2);
}
