// Renders the panel in each main state to PNG files under the build folder
// (screenshots/panel-*.png), so a reviewer can look at them without running
// the app.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "AppScreens.h"

using namespace keldra;
using namespace keldra::screens;
using keldra::test::AppFixture;

namespace {

MenuPanel::Hooks quietHooks() {
    MenuPanel::Hooks hooks;
    hooks.quit = [] {};
    hooks.openUrl = [](const QUrl&) {};
    hooks.deviceName = [] { return std::string("Study laptop"); };
    return hooks;
}

struct Shot {
    std::unique_ptr<AppFixture> app;
    std::unique_ptr<AppScreens> screens;

    explicit Shot(test::FixtureOptions options = {}) : app(std::make_unique<AppFixture>(options)) {
        screens = std::make_unique<AppScreens>(*app->state, quietHooks(), true);
        screens->panel().show();
    }
    ~Shot() {
        screens.reset();
        app.reset();
    }

    QString headline() { return screens->panel().findChild<QLabel*>(QStringLiteral("headline"))->text(); }

    // Saves the panel as panel-<name>.png and checks the picture is the
    // panel's full width.
    void save(const char* name) {
        QCoreApplication::processEvents();
        const QPixmap picture = screens->panel().grab();
        EXPECT_EQ(picture.width() / picture.devicePixelRatio(), MenuPanel::kWidth);
        QDir().mkpath(QStringLiteral(KELDRA_SCREENSHOT_DIR));
        const QString file = QStringLiteral(KELDRA_SCREENSHOT_DIR "/panel-%1.png").arg(QLatin1String(name));
        EXPECT_TRUE(picture.save(file)) << file.toStdString();
    }
};

}  // namespace

TEST(Screenshots, ExtensionModeStates) {
    {
        Shot shot;
        EXPECT_EQ(shot.headline(), "Not enrolled");
        shot.save("not-enrolled");
    }
    {
        Shot shot;
        ASSERT_TRUE(shot.app->enroll());
        EXPECT_EQ(shot.headline(), "Protected");
        shot.save("protected");

        QTest::mouseClick(shot.screens->panel().findChild<QToolButton*>(QStringLiteral("detailsToggle")),
                          Qt::LeftButton);
        shot.save("details-open");

        shot.app->filter->running = false;
        shot.app->state->tick();
        EXPECT_TRUE(shot.app->state->busy());
        shot.save("busy");
        ASSERT_TRUE(shot.app->settle());
    }
    {
        Shot shot;
        ASSERT_TRUE(shot.app->enroll());
        shot.app->service->stop();
        ASSERT_TRUE(shot.app->tick());
        EXPECT_EQ(shot.headline(), "Offline, still enforcing");
        shot.save("offline");
    }
    {
        Shot shot({test::Mode::extension, false, false});
        EXPECT_EQ(shot.headline(), "Not available");
        shot.save("no-engine");
    }
    {
        // An error holding an address longer than a line, in the error line
        // and in the open details: it wraps inside the address.
        Shot shot;
        ASSERT_TRUE(shot.app->enroll());
        ASSERT_TRUE(shot.app->failFilterInstallation(
            "cannot fetch https://updates.example.test/keldra/filter/" + std::string(40, 'a') +
            "/release.json?token=eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJrZWxkcmEtZmlsdGVyIn0.c2lnbmF0dXJlLXN0YW5kcy1oZXJl"));
        QTest::mouseClick(shot.screens->panel().findChild<QToolButton*>(QStringLiteral("detailsToggle")),
                          Qt::LeftButton);
        shot.save("error-long-run");
    }
    {
        // A service error whose words are turned round by a right-to-left
        // override: the override shows as an escape, the words as sent.
        Shot shot;
        ASSERT_TRUE(shot.app->failEnrollment("Code \u202edilavni\u202c: C:\\codes\nask for a new one"));
        EXPECT_EQ(shot.screens->panel().findChild<QLabel*>(QStringLiteral("formError"))->text().toStdString(),
                  "Code \\u202edilavni\\u202c: C:\\codes\\nask for a new one");
        shot.save("error-direction-override");
    }
    {
        // Texts that would show as nothing or stack on the app's own words:
        // marks with no base stand on a dotted circle; a body that is not
        // UTF-8 still shows the service's words, its stray bytes escaped.
        Shot shot;
        const auto formError = [&] {
            return shot.screens->panel().findChild<QLabel*>(QStringLiteral("formError"))->text().toStdString();
        };
        ASSERT_TRUE(shot.app->failEnrollment("\u0301\u0308\u0301"));
        EXPECT_EQ(formError(), "\u25cc\u0301\u0308\u0301");
        shot.save("error-combining-marks");

        brivet::dev::Failure broken;
        broken.status = 400;
        broken.rawBody = "{\"error\":{\"code\":\"bad_request\",\"message\":\"Code \xff\xfe is not valid\"}}";
        broken.times = 1;
        shot.app->service->failEndpoint(brivet::dev::Endpoint::enroll, broken);
        bool finished = false;
        shot.app->state->enroll(test::kCode, "Screens", [&finished] { finished = true; });
        ASSERT_TRUE(shot.app->runUntil([&] { return finished; }));
        EXPECT_EQ(formError(), "Code \\xff\\xfe is not valid");
        shot.save("error-not-utf8");

    }
}

// Changes that come while the panel stays open: each picture must look like
// a fresh panel of the same state.
TEST(Screenshots, ChangesWhileThePanelIsOpen) {
    Shot shot;
    ASSERT_TRUE(shot.app->enroll());
    QTest::mouseClick(shot.screens->panel().findChild<QToolButton*>(QStringLiteral("detailsToggle")),
                      Qt::LeftButton);
    shot.save("open-details");

    shot.app->service->stop();
    ASSERT_TRUE(shot.app->tick());
    EXPECT_EQ(shot.headline(), "Offline, still enforcing");
    shot.save("open-offline");

    shot.app->filter->running = false;
    ASSERT_TRUE(shot.app->tick());
    shot.save("open-offline-filter-stopped");
}

TEST(Screenshots, ResolverLevelStates) {
    {
        Shot shot({test::Mode::beta, true, true});
        shot.app->writeStatus(601, true, true, 12);
        EXPECT_EQ(shot.headline(), "Service not responding");
        shot.save("resolver-needs-repair");
    }
    {
        Shot shot({test::Mode::beta, true, false});
        EXPECT_EQ(shot.headline(), "Not installed");
        shot.save("resolver-not-installed");
    }
}
