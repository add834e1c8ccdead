// Claude Code transcripts: the usage scan's block reader, which parses only the
// lines that can hold a "usage" key, gives exactly the records of the plain line
// reader; the head and tail readers take any bytes.
#include "integration/activity/activity_scan.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/transcripts.h"
#include "integration/usage_lines/usage_reading.h"
#include "log_support.h"

using namespace havrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text = fuzz::complete_log(fuzz::as_text(data, size));
    const auto path = fuzz::scratch_file(".claude/projects/-home-user-project/s.jsonl", text);

    (void)read_claude_transcript_cwd(path);
    (void)claude_tail_active(PaddedText(text), utc_from_unix(1775000000));

    auto chunk = read_claude_transcript_from(path, 0);
    if (!chunk)
        return 0;
    NameTable names;
    RecordBatch expected;
    for (const auto& record : chunk->records)
        append_usage_record(expected, record, names);
    // Kept across inputs, as the scan keeps its reader across files.
    static UsageLogReader small_blocks(4096);
    static UsageLogReader large_blocks(usage_read_block);
    for (UsageLogReader* reader : { &small_blocks, &large_blocks }) {
        RecordBatch batch;
        auto end = reader->read_claude(
            path, 0, claude_transcript_session_key(path), claude_project_name(path), batch, names);
        fuzz::check(end && *end == chunk->end_offset, "both readers end at the same line");
        fuzz::check(fuzz::same_batches(batch, expected), "the block reader gives the line reader's records");
    }
    return 0;
}
