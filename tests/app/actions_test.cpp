// The approval card's answers: the request answered is the first waiting one in snapshot order,
// Allow and Deny write their decision on its held connection, Open brings the terminal forward,
// and demo sessions only move on.
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/actions.h"
#include "app/app.h"
#include "app/shell_hooks.h"
#include "common/unique_fd.h"
#include "ui/action_ids.h"

namespace havrel {
namespace {

struct ActionHarness {
    ManualClock clock;
    App app { clock, clock.mono_now() };

    ActionHarness(bool demo = false)
    {
        app.store = std::make_shared<SessionStore>(clock);
        app.demo = std::make_shared<DemoFlag>(demo);
        app.approvals = std::make_shared<PendingApprovals>();
    }

    // A session created `age` seconds ago waiting for `tool_use_id`.
    SessionState waiting(std::string id, std::string tool_use_id, int age, bool resolvable = true)
    {
        PermissionContext context;
        context.tool_use_id = std::move(tool_use_id);
        context.tool_name = "Bash";
        context.resolvable = resolvable;
        SessionState s;
        s.id = std::move(id);
        s.phase = SessionPhase::waiting_for_approval(std::move(context));
        s.created_at = s.last_update = clock.utc_now() - std::chrono::seconds(age);
        return s;
    }

    // Holds a connection under the id; the returned end reads what the agent writes.
    UniqueFd hold(const std::string& tool_use_id)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        app.approvals->hold(tool_use_id, UniqueFd(fds[0]));
        return UniqueFd(fds[1]);
    }

    PhaseKind phase_of(const std::string& id)
    {
        for (const SessionState& s : *app.store->all_sessions()) {
            if (s.id == id)
                return s.phase.kind();
        }
        return PhaseKind::Ended;
    }
};

// What the agent wrote before closing the connection ("" when it closed it unanswered or left it
// open).
std::string written(const UniqueFd& peer)
{
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

TEST(ApprovalActions, AllowAnswersTheFirstWaitingRequestInSnapshotOrder)
{
    ActionHarness h;
    h.app.store->replace_sessions({ h.waiting("older", "toolu_old", 20), h.waiting("newer", "toolu_new", 5) });
    UniqueFd old_peer = h.hold("toolu_old");
    UniqueFd new_peer = h.hold("toolu_new");
    handle_click(h.app, action_approval_allow);
    EXPECT_EQ(written(new_peer), R"({"decision":"allow"})") << "the most recently created session first";
    EXPECT_EQ(h.phase_of("newer"), PhaseKind::Processing);
    EXPECT_EQ(h.phase_of("older"), PhaseKind::WaitingForApproval);
    EXPECT_TRUE(h.app.approvals->contains("toolu_old"));
    EXPECT_TRUE(h.app.island_needs_redraw);

    handle_click(h.app, action_approval_deny);
    EXPECT_EQ(written(old_peer), R"({"decision":"deny"})");
    EXPECT_EQ(h.phase_of("older"), PhaseKind::Processing);
    EXPECT_EQ(h.app.approvals->size(), 0u);
}

TEST(ApprovalActions, OpenOnAnUnanswerableRequestWritesNothingAndMovesItOn)
{
    ActionHarness h;
    h.app.store->replace_sessions({ h.waiting("codex", "toolu_codex", 5, false) });
    UniqueFd peer = h.hold("toolu_codex");
    handle_click(h.app, action_approval_allow);
    EXPECT_EQ(written(peer), "");
    EXPECT_TRUE(h.app.approvals->contains("toolu_codex")) << "Open answers nothing";
    EXPECT_EQ(h.phase_of("codex"), PhaseKind::Processing);

    // Deny answers even such a request; without a held connection only the phase changes.
    h.app.store->replace_sessions({ h.waiting("codex", "toolu_codex", 5, false) });
    handle_click(h.app, action_approval_deny);
    EXPECT_EQ(written(peer), R"({"decision":"deny"})");
    EXPECT_EQ(h.phase_of("codex"), PhaseKind::Processing);
}

TEST(ApprovalActions, DemoSessionsOnlyMoveOnAndWithoutARequestNothingHappens)
{
    ActionHarness demo(true);
    demo.app.store->replace_sessions({ demo.waiting("demo", "toolu_demo", 1) });
    UniqueFd peer = demo.hold("toolu_demo");
    handle_click(demo.app, action_approval_allow);
    EXPECT_EQ(written(peer), "");
    EXPECT_EQ(demo.phase_of("demo"), PhaseKind::Processing);

    ActionHarness none;
    handle_click(none.app, action_approval_allow);
    handle_click(none.app, action_approval_deny);
    EXPECT_FALSE(none.app.island_needs_redraw);
    EXPECT_FALSE(none.app.store->pending_approval_snapshot());
}

} // namespace
} // namespace havrel
