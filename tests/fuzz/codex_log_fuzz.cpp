// Codex rollout logs: the usage scan's block reader, which parses only the lines
// that can matter, gives exactly the records and the rate-limit window of the plain
// readers; the session-meta and tail readers take any bytes.
#include "integration/activity/activity_scan.h"
#include "integration/logs/rollouts.h"
#include "integration/usage_lines/usage_reading.h"
#include "log_support.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::complete_log(fuzz::as_text(data, size));
    const auto path = fuzz::scratch_file(".codex/sessions/2026/03/30/rollout-2026-03-30T10-00-00-s.jsonl", text);

    (void)read_codex_session_meta(path);
    (void)codex_tail_active(PaddedText(text), utc_from_unix(1775000000));

    NameTable names;
    RecordBatch expected;
    for (const auto& record : read_codex_rollout(path))
        append_usage_record(expected, record, names, AdjacentRepeat::Keep);
    // Kept across inputs, as the scan keeps its reader across files.
    static UsageLogReader small_blocks(4096);
    static UsageLogReader large_blocks(usage_read_block);
    for (UsageLogReader* reader : { &small_blocks, &large_blocks }) {
        RecordBatch batch;
        CodexLogState state = CodexLogState::at_start(path);
        fuzz::check(reader->read_codex(path, 0, state, batch, names).has_value() || text.empty(),
            "the block reader reads the log");
        fuzz::check(fuzz::same_batches(batch, expected), "the block reader gives the rollout reader's records");
        fuzz::check(reader->read_codex_window(path) == read_codex_rate_limits(path),
            "the block reader gives the tail reader's window");
    }
    return 0;
}
