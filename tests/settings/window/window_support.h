// Helpers of the window tests: a settings window over a model on a temporary home that
// posts to a listener of the test, driving widgets and dialogs, native key presses,
// an xdg-open stand-in, and golden pictures.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "settings/fakes.h"
#include "window/settings_window.h"

namespace havrel::testing {

// HOME at a fixed path for the life of the object, so paths drawn in a picture are the
// same on every run; the folder is emptied first. A lock beside it keeps two runs of one
// test apart.
class FixedHome {
public:
    explicit FixedHome(const std::string& name)
        : m_path(std::filesystem::path("/tmp") / ("havrel-golden-" + name))
    {
        std::string lock = m_path.string() + ".lock";
        m_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lock >= 0)
            ::flock(m_lock, LOCK_EX);
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        std::filesystem::create_directories(m_path, error);
        if (const char* old = std::getenv("HOME"))
            m_old = old;
        setenv("HOME", m_path.c_str(), 1);
    }
    ~FixedHome()
    {
        setenv("HOME", m_old.c_str(), 1);
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        if (m_lock >= 0)
            ::close(m_lock);
    }
    FixedHome(const FixedHome&) = delete;
    FixedHome& operator=(const FixedHome&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_old;
    int m_lock = -1;
};

// The window on a temporary home (or a fixed one), with launch at login and the agent stood in
// for. Files the model should read are written before open().
class WindowHarness {
public:
    explicit WindowHarness(std::optional<std::string> fixedHome = std::nullopt)
        : bridge(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(observer.port())))
    {
        if (fixedHome)
            m_fixed = std::make_unique<FixedHome>(*fixedHome);
    }
    ~WindowHarness()
    {
        m_window.reset();
        m_model.reset();
    }

    std::filesystem::path homePath() const { return m_fixed ? m_fixed->path() : home.path(); }

    void write(const std::filesystem::path& relative, std::string_view content) const
    {
        auto path = homePath() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string read(const std::filesystem::path& relative) const
    {
        std::ifstream in(homePath() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::filesystem::path& relative) const { return std::filesystem::exists(homePath() / relative); }

    // Makes the model and the window, shows it at 860 x 640 in the screen's corner and
    // waits until it is active. By default with JetBrains Mono and havrel-term installed and a
    // fixed version, which a build's own (its commit) would not keep still for the pictures.
    settings::SettingsWindow& open(settings::SettingsSection section = settings::SettingsSection::general,
        settings::SettingsWindow::Options options
        = { [] { return true; }, QStringLiteral("/usr/lib/havrel/havrel-settings"), false,
            QStringLiteral("0.1.0 (4f3e2d1)"), [] { return true; } })
    {
        m_model = std::make_unique<settings::SettingsModel>(bridge, autostart.agent());
        m_window = std::make_unique<settings::SettingsWindow>(*m_model, section, std::move(options));
        m_window->setGeometry(QRect(0, 0, 860, 640));
        m_window->show();
        m_window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
        return *m_window;
    }

    settings::SettingsModel& model() { return *m_model; }
    settings::SettingsWindow& window() { return *m_window; }
    void closeWindow() { m_window.reset(); }

    // The routes the listener saw once every request was answered or failed.
    std::vector<std::string> settle()
    {
        spin_until([&] { return bridge.pendingRequests() == 0; });
        QCoreApplication::processEvents();
        return observer.paths();
    }

    TempHome home;
    FakeAutostart autostart;
    RouteObserver observer;
    settings::AgentBridge bridge;

private:
    std::unique_ptr<FixedHome> m_fixed;
    std::unique_ptr<settings::SettingsModel> m_model;
    std::unique_ptr<settings::SettingsWindow> m_window;
};

// The child of `root` with this object name; fails the test when there is none.
template<typename T> T* child(QObject* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << "no " << name.toStdString();
    return found;
}

// Visible children only: hidden rows of a rebuilt group are still being deleted.
template<typename T> QList<T*> visibleChildren(QObject* root, const QString& name = QString())
{
    QList<T*> shown;
    for (T* widget : root->findChildren<T*>(name)) {
        if (widget->isVisibleTo(widget->window()))
            shown.push_back(widget);
    }
    return shown;
}

inline void click(QWidget* widget)
{
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Runs `act` on the next modal dialog once it is shown (the dialog's own event loop runs
// meanwhile). The action must close it.
inline void onNextModal(std::function<void(QWidget*)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        act(modal);
    });
    poll->start();
}

// The button of a dialog with this text.
inline QAbstractButton* dialogButton(QWidget* dialog, const QString& text)
{
    for (auto* button : dialog->findChildren<QAbstractButton*>()) {
        if (button->text().remove(u'&') == text)
            return button;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// A key press as the X11 platform delivers it: the shortcut override first, then the
// press, both with the X key code as native scan code, to the widget with the focus.
inline void pressNativeKey(quint32 x11Code, Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text = {})
{
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr);
    QKeyEvent shortcut(QEvent::ShortcutOverride, key, modifiers, x11Code, 0, 0, text);
    QApplication::sendEvent(target, &shortcut);
    QKeyEvent press(QEvent::KeyPress, key, modifiers, x11Code, 0, 0, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, x11Code, 0, 0, text);
    QApplication::sendEvent(target, &release);
}

// An xdg-open that appends its arguments to a log, first on PATH while the object lives.
class FakeOpener {
public:
    FakeOpener()
    {
        std::ofstream script(m_dir.path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log().string() << "'\n";
        script.close();
        std::filesystem::permissions(m_dir.path() / "xdg-open", std::filesystem::perms(0700));
        m_old = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (m_dir.path().string() + ":" + m_old).c_str(), 1);
    }
    ~FakeOpener() { setenv("PATH", m_old.c_str(), 1); }

    std::filesystem::path log() const { return m_dir.path() / "opened.log"; }
    // The arguments xdg-open was started with, one per line, once `count` have arrived.
    std::vector<std::string> opened(std::size_t count)
    {
        std::vector<std::string> lines;
        spin_until([&] {
            lines.clear();
            std::ifstream in(log());
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }

private:
    TempDir m_dir;
    std::string m_old;
};

// A widget as drawn, at one device pixel per point.
QImage screenshot(QWidget* widget);

// Compares with tests/data/settings/<name>.png, each channel within `tolerance`, at most
// `allowed` pixels beyond it. On a mismatch the actual picture and a diff go to the build's
// test-artifacts folder. HAVREL_UPDATE_GOLDEN=1 rewrites the golden instead.
::testing::AssertionResult matchesGolden(const QImage& actual, const std::string& name, int tolerance, int allowed = 0);

} // namespace havrel::testing
