// Tests of the session phase value and the status-word and terminal-key predicates.
#include <string>

#include <gtest/gtest.h>

#include "session/session.h"

namespace havrel {
namespace {

// The context must survive two steps: it is set through the factory, then copied with the whole
// SessionState. The copy is checked field by field, so a copy that loses or changes any part of
// the request fails here.
TEST(SessionPhase, CarriesContextOnlyWhileWaitingForApproval)
{
    PermissionContext ctx { "toolu_01abc", "Bash", std::string("rm -rf build"), true };
    SessionPhase phase = SessionPhase::waiting_for_approval(ctx);
    ASSERT_TRUE(phase.is(PhaseKind::WaitingForApproval));
    ASSERT_NE(phase.approval(), nullptr);
    EXPECT_EQ(*phase.approval(), ctx);

    SessionState session;
    session.phase = phase;
    SessionState copy = session;
    ASSERT_NE(copy.phase.approval(), nullptr) << "a copied session must keep the request it waits on";
    EXPECT_EQ(copy.phase.approval()->tool_use_id, "toolu_01abc");
    EXPECT_EQ(copy.phase.approval()->tool_name, "Bash");
    EXPECT_EQ(copy.phase.approval()->summary, std::optional<std::string>("rm -rf build"));
    EXPECT_TRUE(copy.phase.approval()->resolvable);

    // Each of the other five factory phases is taken by value and must give a null approval().
    // Streaming phase_kind_name names the kind that failed.
    for (SessionPhase other : { SessionPhase::idle(), SessionPhase::processing(), SessionPhase::waiting_for_input(),
             SessionPhase::compacting(), SessionPhase::ended() })
        EXPECT_EQ(other.approval(), nullptr) << phase_kind_name(other.kind());
    EXPECT_TRUE(SessionPhase().is(PhaseKind::Idle)) << "a default phase is idle";
}

// Equality compares the carried context as well as the kind. Here b is a copy of a with only
// resolvable flipped, so the two phases must compare unequal.
TEST(SessionPhase, ContextTakesPartInEquality)
{
    PermissionContext a { "t1", "Bash", std::nullopt, true };
    PermissionContext b = a;
    b.resolvable = false;
    EXPECT_EQ(SessionPhase::waiting_for_approval(a), SessionPhase::waiting_for_approval(a));
    EXPECT_NE(SessionPhase::waiting_for_approval(a), SessionPhase::waiting_for_approval(b))
        << "two requests that differ only in resolvable are different phases";
}

TEST(SessionPhase, KindNamesAreTheFileWords)
{
    // The expected names are camelCase words and must match exactly, so renaming an enumerator
    // must not change its spelled name.
    const std::pair<PhaseKind, std::string_view> cases[] = {
        { PhaseKind::Idle, "idle" },
        { PhaseKind::Processing, "processing" },
        { PhaseKind::WaitingForInput, "waitingForInput" },
        { PhaseKind::WaitingForApproval, "waitingForApproval" },
        { PhaseKind::Compacting, "compacting" },
        { PhaseKind::Ended, "ended" },
    };
    for (const auto& [kind, name] : cases)
        EXPECT_EQ(phase_kind_name(kind), name);
}

TEST(IsBusyStatus, TrimsUnicodeSpaceAndFoldsAsciiCase)
{
    // Trimming removes UTF-8 encoded U+3000 and U+00A0 as well as ASCII white space. Case folding
    // turns "RUNNING_TOOL" into a busy word. The match covers the whole trimmed text, so an inner
    // space ("work ing", "running tool") or a trailing letter ("workingx") gives false. Empty or
    // blank input is not busy.
    const std::pair<std::string_view, bool> cases[] = {
        { "  Working \n", true },
        { "RUNNING_TOOL", true },
        { "processing", true },
        { "\u3000working\u00a0", true }, // ideographic space and no-break space are white space
        { "running tool", false },
        { "waiting_for_input", false },
        { "", false },
        { "   ", false },
        { "work ing", false },
        { "workingx", false },
    };
    for (const auto& [status, busy] : cases)
        EXPECT_EQ(is_busy_status(status), busy) << '"' << status << '"';
}

TEST(IsItermSessionKey, AcceptsOnlyUpperCaseHexInTheDashPattern)
{
    // The reference key is 36 characters long, with dashes after groups of 8, 4, 4 and 4
    // characters. The cases below reject 35 or 37 characters, a moved dash, a non-dash separator,
    // a non-hex G and lower case.
    const std::string key = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
    const std::pair<std::string, bool> cases[] = {
        { key, true },
        { "0a1b2c3d-4e5f-6789-abcd-ef0123456789", false }, // lower case is not an iTerm2 key
        { key.substr(0, 35), false },
        { key + "0", false },
        { "0A1B2C3-D4E5F-6789-ABCD-EF0123456789", false }, // first dash one position early
        { "0A1B2C3DX4E5F-6789-ABCD-EF0123456789", false },
        { "0A1B2C3D-4E5F-6789-ABCD-EF01234-6789", true }, // an extra dash in the last group is allowed
        { "0A1B2C3D-4E5F-6789-ABCD-EF012345678G", false },
        { "", false },
    };
    // The key is streamed so a failing row shows which input broke.
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(is_iterm_session_key(id), expected) << id;
}

} // namespace
} // namespace havrel
