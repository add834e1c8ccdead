// The application shell: one instance per user, closing with Ctrl+W, the bundled faces
// registered once each, the window's minimum and kept frames, and the tab selection.
#include <QFontDatabase>
#include <QListWidget>
#include <QStackedWidget>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "settings/window/window_support.h"
#include "support/isolation.h"
#include "support/temp_home.h"
#include "window/font_registration.h"
#include "window/single_instance.h"
#include "window/theme.h"
#include "window/window_frame.h"

namespace havrel::settings {
namespace {

using namespace havrel::testing;
namespace fs = std::filesystem;

// XDG_RUNTIME_DIR at a private temporary folder while the object lives.
class RuntimeDir {
public:
    // Narrows the temporary folder to its owner alone, as a session's runtime folder is, before
    // pointing XDG_RUNTIME_DIR at it; the earlier value is kept first so the destructor can put
    // back exactly what was there.
    RuntimeDir()
    {
        fs::permissions(m_dir.path(), fs::perms::owner_all, fs::perm_options::replace);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            m_old = old;
        setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable is restored, or unset when
    // there was none, while the temporary folder still exists.
    ~RuntimeDir()
    {
        if (m_old)
            setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    const fs::path& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::optional<std::string> m_old;
};

// XDG_RUNTIME_DIR unset while the object lives, as in a session without one (ssh, su,
// containers), and HOME at a temporary folder: the runtime folder is then ~/.havrel/run.
class NoRuntimeDir {
public:
    // m_home is built before this body runs; only XDG_RUNTIME_DIR is handled here, and an earlier
    // value is kept for the destructor.
    NoRuntimeDir()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            m_old = old;
        unsetenv("XDG_RUNTIME_DIR");
    }
    // Nothing to undo when the variable was unset before: it is still unset.
    ~NoRuntimeDir()
    {
        if (m_old)
            setenv("XDG_RUNTIME_DIR", m_old->c_str(), 1);
    }
    const TempHome& home() const { return m_home; }

private:
    TempHome m_home;
    std::optional<std::string> m_old;
};

// The first start and a later one over the same folder (`between` runs while the first one
// listens, before the later one starts): the later one hands its activation to the first, and
// that one activation arrives, no more.
void expectOneInstanceOver(const std::optional<QString>& folder, const std::function<void()>& between = {})
{
    // A fatal assertion in a void helper returns from the helper only; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE where it matters.
    ASSERT_TRUE(folder);
    SingleInstance first(folder);
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
    ASSERT_TRUE(first.listen());
    int activations = 0;
    // Counts every activation the primary reports, so a stray or repeated message would show as a
    // count other than one.
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    // `between` runs with the first instance already listening; ASSERT_NO_FATAL_FAILURE carries a
    // fatal failure inside it out of this helper too.
    if (between) {
        ASSERT_NO_FATAL_FAILURE(between());
    }
    // Built over the same folder while the first is alive, so it must find itself secondary, fail
    // to listen, and still reach the primary.
    SingleInstance second(folder);
    EXPECT_EQ(second.role(), SingleInstance::Role::Secondary);
    EXPECT_FALSE(second.listen());
    EXPECT_TRUE(second.activatePrimary());
    EXPECT_TRUE(spin_until([&] { return activations == 1; }));
    // After the one expected activation, a short wait lets any duplicate arrive, so the count
    // below would then read 2.
    QTest::qWait(50);
    EXPECT_EQ(activations, 1);
}

// lstat reports a link's own mode rather than its target's; the mask keeps permission, setuid,
// setgid and sticky bits. On a missing path `info` stays zeroed and 0 comes back, which fails
// every 0700 check below.
unsigned modeOf(const fs::path& path)
{
    struct stat info { };
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(RuntimeFolder, IsAPrivateFolderInTheUsersRuntimeFolder)
{
    RuntimeDir runtime;
    auto folder = runtimeFolder();
    ASSERT_TRUE(folder.has_value());
    // The folder is a "havrel" child of XDG_RUNTIME_DIR, made with mode 0700.
    EXPECT_EQ(folder->toStdString(), (runtime.path() / "havrel").string());
    EXPECT_EQ(modeOf(runtime.path() / "havrel"), 0700u);
}

// The agent's rule: the user's own folder is closed to others (it was refused before, while the
// agent took it); a link is refused.
TEST(RuntimeFolder, ClosesTheUsersOwnFolderToOthersAndRefusesALinkPlantedThere)
{
    {
        RuntimeDir runtime;
        fs::create_directory(runtime.path() / "havrel");
        // An existing 0755 folder owned by the user is accepted and narrowed to 0700 rather than
        // refused.
        fs::permissions(runtime.path() / "havrel", fs::perms(0755), fs::perm_options::replace);
        EXPECT_TRUE(runtimeFolder().has_value()) << "the user's own folder, as the agent takes it";
        EXPECT_EQ(modeOf(runtime.path() / "havrel"), 0700u) << "others may no longer enter it";
    }
    {
        RuntimeDir runtime;
        TempDir elsewhere;
        fs::permissions(elsewhere.path(), fs::perms::owner_all, fs::perm_options::replace);
        // The link points at a private folder of the same user, yet is still refused: only a real
        // folder is taken.
        fs::create_directory_symlink(elsewhere.path(), runtime.path() / "havrel");
        EXPECT_FALSE(runtimeFolder().has_value()) << "a link could point the socket anywhere";
    }
}

// Without XDG_RUNTIME_DIR the single instance lived in /tmp/havrel-<uid>, which another user could
// make first: every start then ran unguarded, a second window beside the first. It now lives where
// the agent keeps its socket, ~/.havrel/run, which only the user can make.
TEST(RuntimeFolder, WithoutXdgRuntimeDirWhatOthersMakeInTmpLeavesOneInstance)
{
    NoRuntimeDir session;
    // The folder in /tmp is made first as another user; runtimeFolder must then fall back to
    // state_dir()/run under the temporary home.
    const fs::path squatted = old_tmp_runtime_folder();
    ASSERT_NO_FATAL_FAILURE(take_as_another_user(squatted));
    auto folder = runtimeFolder();
    ASSERT_TRUE(folder.has_value()) << "the squatted folder in /tmp left the program unguarded";
    EXPECT_EQ(folder->toStdString(), (session.home().state_dir() / "run").string()) << "the agent's folder";
    // Both ~/.havrel and its run folder are made 0700.
    EXPECT_EQ(modeOf(session.home().state_dir()), 0700u);
    EXPECT_EQ(modeOf(session.home().state_dir() / "run"), 0700u);
    expectOneInstanceOver(folder);
    // Cleanup through an error_code, so a folder owned by another user that cannot be removed does
    // not throw.
    std::error_code ignored;
    fs::remove_all(squatted, ignored);
}

// ~/.havrel a symbolic link to another user's open folder: nothing of the single instance is
// kept there (the program runs unguarded, as it does without a private folder).
TEST(RuntimeFolder, RefusesALinkedStateFolder)
{
    NoRuntimeDir session;
    TempDir elsewhere;
    // The link's target is open to everyone (0777), and it must stay empty: neither run nor the
    // socket is made through the link.
    fs::permissions(elsewhere.path(), fs::perms::all, fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere.path(), session.home().state_dir());
    EXPECT_FALSE(runtimeFolder().has_value());
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is made behind the link";
}

// In the home folder the socket's path can be too long for a socket address; the folder's
// descriptor reaches it, as the agent reaches its own.
TEST(SingleInstance, AHomeFolderWithALongPathKeepsOneInstance)
{
    NoRuntimeDir session;
    const fs::path home = session.home().path() / std::string(100, 'h');
    fs::create_directory(home);
    // HOME moved below a 100-character folder name, after NoRuntimeDir, so runtimeFolder works
    // from the long path.
    setenv("HOME", home.c_str(), 1);
    auto folder = runtimeFolder();
    ASSERT_TRUE(folder);
    // The folder plus "/settings.sock" (14 characters) exceeds sun_path, so a plain address cannot
    // hold it, and one instance is still kept.
    EXPECT_GT(folder->size() + std::strlen("/settings.sock"), sizeof(sockaddr_un::sun_path));
    expectOneInstanceOver(folder);
}

TEST(SingleInstance, ALaterStartHandsItsActivationToTheFirstAndOnlyThatMessageCounts)
{
    RuntimeDir runtime;
    auto folder = runtimeFolder();
    ASSERT_TRUE(folder);
    // Some other program of this user's writing something else is no activation.
    expectOneInstanceOver(folder, [&] {
        int stray = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string path = (*folder + "/settings.sock").toStdString();
        // Copies the terminating NUL as well (size() + 1).
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(stray, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::send(stray, "hello there\n", 12, MSG_NOSIGNAL);
        ::close(stray);
    });
}

TEST(SingleInstance, TheFirstStartAfterTheOwnerEndedTakesOverItsStaleSocket)
{
    RuntimeDir runtime;
    auto folder = runtimeFolder();
    {
        // This instance listens and is destroyed at the end of the block, releasing whatever it
        // held.
        SingleInstance gone(folder);
        ASSERT_TRUE(gone.listen());
    }
    // A crashed owner leaves its socket file behind; the lock went with it.
    std::ofstream(fs::path(folder->toStdString()) / "settings.sock") << "";
    SingleInstance next(folder);
    // A leftover file alone does not make the next start secondary, and listening succeeds over
    // it.
    ASSERT_EQ(next.role(), SingleInstance::Role::Primary);
    EXPECT_TRUE(next.listen());
}

TEST(SingleInstance, RunsUnguardedWithoutAPrivateFolder)
{
    // With no folder the instance is unguarded: it neither listens nor reaches any primary.
    SingleInstance instance(std::nullopt);
    EXPECT_EQ(instance.role(), SingleInstance::Role::Unguarded);
    EXPECT_FALSE(instance.listen());
    EXPECT_FALSE(instance.activatePrimary());
}

TEST(SettingsWindowShell, CtrlWClosesTheWindowAndWithItTheApplication)
{
    WindowHarness harness;
    auto& window = harness.open();
    // The window must be hidden at once by the key, and every other top-level widget hidden too.
    QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
    for (QWidget* top : QApplication::topLevelWidgets())
        EXPECT_FALSE(top->isVisible()) << "no other window keeps the application: " << top->objectName().toStdString();
    // With the last window closed, the running event loop ends (the real program under
    // X shows it in the display test).
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
}

TEST(SettingsWindowShell, SelectingATabWritesTheSectionAndTheSectionPicksTheTab)
{
    WindowHarness harness;
    auto& window = harness.open(SettingsSection::about);
    // About is row 4 of the five; opening on it shows the section set before showing decides the
    // first page.
    EXPECT_EQ(window.pages()->currentIndex(), 4) << "a model set to About before showing opens on About";
    EXPECT_EQ(window.sidebar()->currentRow(), 4);

    // Clicks each of the five rows at its centre; row order matches allSettingsSections, and each
    // row's text is that section's rawValue.
    for (int row = 0; row < 5; ++row) {
        QListWidgetItem* item = window.sidebar()->item(row);
        QTest::mouseClick(
            window.sidebar()->viewport(), Qt::LeftButton, {}, window.sidebar()->visualItemRect(item).center());
        EXPECT_EQ(harness.model().section(), allSettingsSections[static_cast<std::size_t>(row)]);
        EXPECT_EQ(window.pages()->currentIndex(), row);
        EXPECT_EQ(item->text(), rawValue(allSettingsSections[static_cast<std::size_t>(row)]));
    }
    // The model's section drives the tab back: planning is row 1 and page 1.
    harness.model().setSection(SettingsSection::planning);
    EXPECT_EQ(window.sidebar()->currentRow(), 1);
    EXPECT_EQ(window.pages()->currentIndex(), 1);
}

TEST(SettingsWindowShell, DarkWhateverTheDesktopsScheme)
{
    QPalette light;
    // A white window colour stands for a light desktop scheme; applyAppearance must replace it
    // with black.
    light.setColor(QPalette::Window, Qt::white);
    qApp->setPalette(light);
    theme::applyAppearance(*qApp);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_LT(qApp->palette().color(QPalette::Base).lightness(), 40);
    EXPECT_GT(qApp->palette().color(QPalette::WindowText).lightness(), 200);
}

TEST(WindowFrame, FirstFrameCentredSavedFrameKeptWhenOnAScreen)
{
    // Worked numbers on 1440 x 900: 860 x 640 centred is x = (1440 - 860) / 2 = 290, y = (900 -
    // 640) / 2 = 130. A saved frame too small grows to 780 x 540 in place. At x = 1401 only 39
    // points remain on screen and the frame is centred anew; at 1400, 40 remain and it is kept.
    const QList<QRect> screen { QRect(0, 0, 1440, 900) };
    struct Case {
        const char* what;
        std::optional<QRect> saved;
        QRect expected;
    } cases[] = {
        { "first launch", std::nullopt, QRect(290, 130, 860, 640) },
        { "saved on the screen", QRect(100, 80, 900, 700), QRect(100, 80, 900, 700) },
        { "saved below the minimum", QRect(100, 80, 500, 300), QRect(100, 80, 780, 540) },
        { "saved off every screen", QRect(3000, 80, 900, 700), QRect(290, 130, 860, 640) },
        { "39 points left on the screen", QRect(1401, 80, 900, 700), QRect(290, 130, 860, 640) },
        { "40 points left on the screen", QRect(1400, 80, 900, 700), QRect(1400, 80, 900, 700) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowFrame::initialFrame(c.saved, screen), c.expected) << c.what;
    // x = 1500 lies inside the second screen (1440 to 3360), so the frame is kept even though it
    // leaves the first.
    EXPECT_EQ(
        WindowFrame::initialFrame(QRect(1500, 10, 900, 700), { QRect(0, 0, 1440, 900), QRect(1440, 0, 1920, 1080) }),
        QRect(1500, 10, 900, 700))
        << "a frame on the second screen stays there";
}

TEST(WindowFrame, TheWindowCannotGoBelowItsMinimumAndReopensOnItsSavedFrame)
{
    WindowHarness harness;
    SettingsModel model(harness.bridge, harness.autostart.agent());
    // The block below ends the first window before the saved file is read and a second window
    // opens.
    SettingsWindow::Options options { [] { return true; }, std::nullopt, true };
    {
        SettingsWindow window(model, SettingsSection::general, options);
        window.showWindow();
        EXPECT_EQ(window.geometry(), QRect(290, 130, 860, 640)) << "first frame: 860 x 640 centred";
        EXPECT_EQ(window.minimumSize(), QSize(780, 540));
        window.resize(600, 400);
        // A resize below the minimum is clamped to 780 x 540.
        EXPECT_EQ(window.size(), QSize(780, 540));
        window.setGeometry(QRect(120, 90, 900, 700));
        window.close();
    }
    auto text = harness.home.read(".havrel/settings-window.json");
    EXPECT_NE(text.find("\"HavrelSettingsWindow\""), std::string::npos) << text;
    EXPECT_EQ(WindowFrame::load(), QRect(120, 90, 900, 700));
    // The frame file is 0600 and its folder 0700.
    EXPECT_EQ(modeOf(harness.home.path() / ".havrel/settings-window.json"), 0600u);
    EXPECT_EQ(modeOf(harness.home.path() / ".havrel"), 0700u);

    SettingsWindow again(model, SettingsSection::general, options);
    again.showWindow();
    EXPECT_EQ(again.geometry(), QRect(120, 90, 900, 700)) << "later launches restore the saved frame";
}

TEST(WindowFrame, AnUnreadableFileGivesTheFirstFrameAndOtherNamesSurviveASave)
{
    TempHome home;
    // Each text is refused whole: empty, not JSON, an array, a zero width, or a coordinate given
    // as a string.
    for (const char* text :
        { "", "not json", "[]", R"({"HavrelSettingsWindow": {"x": 1, "y": 2, "width": 0, "height": 5}})",
            R"({"HavrelSettingsWindow": {"x": "1", "y": 2, "width": 900, "height": 700}})" }) {
        home.write(".havrel/settings-window.json", text);
        EXPECT_FALSE(WindowFrame::load().has_value()) << text;
    }
    // A name other than HavrelSettingsWindow must survive a save beside the new frame.
    home.write(".havrel/settings-window.json", R"({"Other": {"x": 1}})");
    ASSERT_TRUE(WindowFrame::save(QRect(1, 2, 800, 600)));
    auto text = home.read(".havrel/settings-window.json");
    EXPECT_NE(text.find("\"Other\""), std::string::npos) << text;
    EXPECT_EQ(WindowFrame::load(), QRect(1, 2, 800, 600));
}

TEST(FontRegistration, EachFaceOnceFromTheFirstFolderThatHoldsIt)
{
    TempDir a, b, c;
    const fs::path source = fs::path(HAVREL_SOURCE_DIR) / "resources/fonts";
    auto place = [&](const TempDir& dir, std::initializer_list<const char*> faces) {
        for (const char* face : faces)
            fs::copy_file(source / (std::string(face) + ".ttf"), dir.path() / (std::string(face) + ".ttf"));
    };
    // Folder a lacks Medium and SemiBold, b holds all four, c only Regular and Medium.
    place(a, { "JetBrainsMono-Regular", "JetBrainsMono-Bold" });
    place(b, { "JetBrainsMono-Regular", "JetBrainsMono-Medium", "JetBrainsMono-SemiBold", "JetBrainsMono-Bold" });
    place(c, { "JetBrainsMono-Regular", "JetBrainsMono-Medium" });
    QStringList handed;
    // The missing first folder is skipped; each face comes from the first folder that holds it:
    // Regular and Bold from a, Medium and SemiBold from b. The list follows the faces' fixed
    // order, not the folders'.
    auto registered = FontRegistration::registerFaces({ fs::path("/nonexistent"), a.path(), b.path(), c.path() },
        [&](const QString& file) { handed.push_back(file); });
    auto at = [](const TempDir& dir, const char* face) {
        return QString::fromStdString((dir.path() / (std::string(face) + ".ttf")).string());
    };
    const QStringList expected { at(a, "JetBrainsMono-Regular"), at(b, "JetBrainsMono-Medium"),
        at(b, "JetBrainsMono-SemiBold"), at(a, "JetBrainsMono-Bold") };
    // The callback is handed each chosen file once, and the same list is returned.
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(registered, expected);

    handed.clear();
    // Only c: it holds two faces, and SemiBold and Bold are left out rather than failing the call.
    EXPECT_EQ(
        FontRegistration::registerFaces({ c.path() }, [&](const QString& file) { handed.push_back(file); }).size(), 2)
        << "a face no folder holds is left out";
}

TEST(FontRegistration, TheCandidateFoldersInTheirOrder)
{
    const fs::path source = fs::path(HAVREL_SOURCE_DIR) / "resources/fonts";
    // Inside a bundle there are four candidates: beside the program, the bundle's Resources, a
    // bundle folder beside the program, and the repository's faces last.
    auto inBundle
        = FontRegistration::candidateFontDirectories(fs::path("/opt/Havrel.app/Contents/MacOS/havrel-settings"));
    ASSERT_EQ(inBundle.size(), 4u);
    EXPECT_EQ(inBundle[0], fs::path("/opt/Havrel.app/Contents/MacOS/fonts"));
    EXPECT_EQ(inBundle[1], fs::path("/opt/Havrel.app/Contents/Resources/fonts"));
    EXPECT_EQ(inBundle[2], fs::path("/opt/Havrel.app/Contents/MacOS/Havrel_HavrelSettings.bundle/Fonts"));
    // Compared canonically, since the repository path may be spelled with other separators or
    // links.
    EXPECT_EQ(fs::weakly_canonical(inBundle[3]), fs::weakly_canonical(source));
    // Outside a bundle the Resources candidate falls away, leaving three.
    auto bare = FontRegistration::candidateFontDirectories(fs::path("/home/u/.claude/bin/havrel-settings"));
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0], fs::path("/home/u/.claude/bin/fonts")) << "where the bundle install puts the faces, first";
    EXPECT_EQ(bare[1], fs::path("/home/u/.claude/bin/Havrel_HavrelSettings.bundle/Fonts"));
    // With no program path a single candidate remains.
    EXPECT_EQ(FontRegistration::candidateFontDirectories(std::nullopt).size(), 1u);
}

TEST(FontRegistration, RegistersTheRepositorysFacesOncePerProcess)
{
    // Only the first call in this process registers faces; an earlier call elsewhere in the same
    // test program would leave this one empty.
    auto first = FontRegistration::registerBundledFonts();
    EXPECT_EQ(first.size(), 4) << "the build tree's test program finds the repository's faces";
    EXPECT_TRUE(FontRegistration::registerBundledFonts().isEmpty()) << "a second call registers nothing";
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("JetBrains Mono")));
}

} // namespace
} // namespace havrel::settings
