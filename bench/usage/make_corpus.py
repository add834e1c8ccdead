#!/usr/bin/env python3
"""Writes a synthetic month of Claude Code transcripts and Codex rollout logs under a home folder.

Every line is one of the captured fixtures' own lines (compact JSON, same keys and order) with new
ids, times, usage, texts and tool calls. Two shapes:

realistic (the default): line lengths as in the captured transcripts (mean about 4 KB; most lines
under 8 KB, the usage lines about 1.3 KB, a few prompt snapshots and request shapes of 20-64 KB),
each request written as its API request line, content-block lines repeating the request's usage,
tool results and bookkeeping lines; API-error lines; subagent transcripts; resumed sessions whose
new transcript starts with the lines of an earlier one; Codex rollouts of about 160 KB (the
session_meta line, turn contexts, function calls and their output, token_count events with and
without token counts, token usage records).

long-lines (the first benchmark's corpus): every session padded with tool results and prompt
snapshots of 38-78 KB, so the lines are far longer than in real transcripts.

Both stay inside what every usage tool counts the same way: no all-zero usage outside the API-error
lines, no fractional counts, the cache-creation breakdown equal to its total, and every Codex
token_count with counts advancing the running total.

--expect FILE writes the known totals per UTC day and provider (Claude deduplicated by message id
and request id; Codex input including its cached part) for the 30-day window.
"""

import argparse
import datetime as dt
import json
import os
import random
import sys
import uuid

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data", "fixtures")

SIZES = {
    # files, bytes
    "small": (24, 6 * 1024 * 1024),
    "large": (500, 400 * 1024 * 1024),
}
# The realistic shape: Claude transcripts (subagent transcripts included), Claude bytes, Codex rollouts, Codex bytes.
REALISTIC_SIZES = {
    "small": (24, 5 * 1000 * 1000, 12, 2 * 1000 * 1000),
    "large": (430, 320 * 1000 * 1000, 506, 80 * 1000 * 1000),
}

PROJECTS = ["havrel", "webapp", "infra", "ml-pipeline", "docs-site", "api-server", "mobile", "dotfiles", "scratch"]
CLAUDE_MODELS = [("claude-opus-4-5-20251101", 0.65), ("claude-sonnet-4-5-20250929", 0.35)]
SUBAGENT_MODEL = "claude-haiku-4-5-20251001"
CODEX_MODEL = "gpt-5.1-codex"
TOOLS = [
    ("Bash", 30), ("Read", 20), ("Edit", 14), ("Grep", 8), ("Glob", 5), ("Write", 5), ("TodoWrite", 5),
    ("Task", 3), ("WebFetch", 2), ("mcp__github__create_issue", 2), ("mcp__filesystem__read_file", 3),
    ("mcp__playwright__browser_click", 2),
]
COMMANDS = [
    "git status", "git diff --stat", "npm test", "cargo build --release", "ls -la", "cd src && make -j8",
    "pytest -q tests/", "rg -n TODO src | head -20", "FOO=1 ./scripts/check.sh", "cat package.json | jq .scripts",
    "git add -A && git commit -m wip", "docker compose up -d", "python3 -m pip install -r requirements.txt",
    "make test || true", "find . -name '*.rs' | wc -l",
]
CODEX_COMMANDS = [
    "git status --short", "ls", "sed -n 1,120p src/main.rs", "rg -n fn src", "cargo test", "npm run lint",
    "cat README.md", "python3 -m pytest -x", "git log --oneline | head -5",
]

DAY = dt.timedelta(days=1)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def load_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Templates:
    """Fixture lines as text with @@NAME@@ holes for the fields that change."""

    def __init__(self):
        claude = load_lines(os.path.join(FIXTURES, "claude", "transcripts", "twotools.jsonl"))
        self.claude_session_head = [self.hole(claude[i]) for i in (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)]
        self.api_request = self.hole(claude[16])
        self.tools_used = self.hole(claude[17])
        self.assistant = claude[18]
        self.tool_result = claude[22]
        self.snapshot = claude[24]
        self.last_prompt = self.hole(claude[25])
        self.atis = self.hole(claude[26])
        self.system = self.hole(claude[29])
        self.cost = self.hole(claude[31])
        self.prompt = claude[2]
        snapshot_text = dumps(self.snapshot)
        self.snapshots = [self.hole(self.padded(self.snapshot, len(snapshot_text) + extra)) for extra in (0, 8000, 15000, 21000)]

        codex = load_lines(os.path.join(FIXTURES, "codex", "rollouts", "twotools.jsonl"))
        self.codex_meta = self.hole(codex[0])
        self.codex_head = [self.hole(codex[i]) for i in (1, 2, 3, 4, 6)]
        self.turn_context = codex[5]
        self.codex_user = self.hole(codex[7])
        self.codex_item = self.hole(codex[8])
        self.function_call = codex[9]
        self.usage_record = self.hole(codex[11])
        self.command_done = self.hole(codex[12])
        self.call_output = codex[14]
        self.token_count = codex[16]
        self.agent_message = self.hole(codex[18])
        self.task_complete = self.hole(codex[21])

    @staticmethod
    def padded(obj, size):
        obj = json.loads(dumps(obj))
        prompt = obj["attachment"]["systemPrompt"]
        missing = size - len(dumps(obj))
        if missing > 0:
            prompt.append(("Keep the working tree clean and explain each change. " * (missing // 54 + 1))[:missing])
        return obj

    @staticmethod
    def hole(obj):
        text = dumps(obj)
        if isinstance(obj, dict):
            if "timestamp" in obj:
                text = text.replace('"timestamp":"%s"' % obj["timestamp"], '"timestamp":"@@TS@@"', 1)
            for key in ("uuid", "parentUuid", "sessionId"):
                if isinstance(obj.get(key), str):
                    text = text.replace(obj[key], "@@%s@@" % key.upper())
        text = text.replace("/home/user/project", "@@CWD@@")
        for sid in ("15f24f43-4c4d-4713-9edd-2c6ecaed1279", "01a26fb6-ac41-7233-86ad-3c8f34e46e3e"):
            text = text.replace(sid, "@@SESSIONID@@")
        return text


def fill(template, **values):
    for key, value in values.items():
        template = template.replace("@@%s@@" % key, value)
    return template


class Totals:
    def __init__(self, start):
        self.start = start
        self.days = {}

    def add(self, provider, t, model, input_tokens, output, cache_creation, cache_read):
        if t < self.start:
            return
        day = self.days.setdefault(t.strftime("%Y-%m-%d"), {})
        entry = day.setdefault(provider, {"input": 0, "output": 0, "cache_creation": 0, "cache_read": 0, "models": {}})
        for target in (entry, entry["models"].setdefault(model, {"input": 0, "output": 0, "cache_creation": 0, "cache_read": 0})):
            target["input"] += input_tokens
            target["output"] += output
            target["cache_creation"] += cache_creation
            target["cache_read"] += cache_read


class SessionLines:
    """One session's lines as they are written, with its clock and the uuid of its last line."""

    def __init__(self, corpus, start, cwd, prefix=None):
        self.rng = corpus.rng
        self.uid = corpus.uid
        self.sid = corpus.uid()
        self.cwd = cwd
        self.lines = list(prefix or [])
        self.size = sum(len(line) + 1 for line in self.lines)
        self.clock = start
        self.parent = corpus.uid()

    def tick(self, lo, hi):
        self.clock += dt.timedelta(seconds=self.rng.uniform(lo, hi))

    def add(self, line):
        self.lines.append(line)
        self.size += len(line) + 1

    def emit(self, template, chain=True, **values):
        """A template line with the session's holes filled, the parent of the next one unless chain is False."""
        u = self.uid()
        self.add(fill(template, TS=iso(self.clock), UUID=u, PARENTUUID=self.parent, SESSIONID=self.sid, CWD=self.cwd, **values))
        if chain:
            self.parent = u


class LongLinesCorpus:
    def __init__(self, home, now, seed):
        self.home = home
        self.now = now
        self.rng = random.Random(seed)
        self.t = Templates()
        today = dt.datetime(now.year, now.month, now.day, tzinfo=dt.timezone.utc)
        self.window_start = today - 29 * DAY
        self.totals = Totals(self.window_start)
        self.files = 0
        self.bytes = 0
        self.lines = 0
        self.finished = []  # (path, lines) of Claude sessions, for resumed copies

    def uid(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def hexid(self, n):
        return "%0*x" % (n, self.rng.getrandbits(4 * n))

    def weighted(self, pairs):
        total = sum(w for _, w in pairs)
        r = self.rng.uniform(0, total)
        for value, w in pairs:
            r -= w
            if r <= 0:
                return value
        return pairs[-1][0]

    def write(self, path, lines, mtime):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = "".join(line + "\n" for line in lines).encode("utf-8")
        with open(path, "wb") as f:
            f.write(data)
        stamp = mtime.timestamp()
        os.utime(path, (stamp, stamp))
        self.files += 1
        self.bytes += len(data)
        self.lines += len(lines)

    # Claude Code ------------------------------------------------------------

    def claude_session(self, budget, start, project, model, sidechain=False, prefix=None):
        t = self.t
        s = SessionLines(self, start, "/home/user/src/" + project, prefix)
        if not prefix:
            for template in t.claude_session_head:
                s.emit(template)
                s.tick(0.001, 0.05)
        limit = self.now - dt.timedelta(minutes=2)
        while s.size < budget and s.clock < limit:
            s.tick(20, 600)
            prompt = json.loads(dumps(t.prompt))
            prompt.update(uuid=self.uid(), parentUuid=s.parent, timestamp=iso(s.clock), sessionId=s.sid, cwd=s.cwd,
                          promptId=self.uid(), isSidechain=sidechain)
            prompt["message"]["content"] = "Please look at %s and fix the failing case %d" % (project, self.rng.randint(1, 999))
            s.parent = prompt["uuid"]
            s.add(dumps(prompt))
            for _ in range(self.rng.randint(1, 6)):
                s.tick(0.5, 4)
                s.emit(t.api_request)
                self.claude_request(s, model, sidechain)
            s.emit(t.last_prompt)
            s.emit(t.atis)
            if self.rng.random() < 0.35:
                s.emit(self.rng.choice(t.snapshots))
            s.emit(t.system)
        s.emit(t.cost)
        return s.sid, s.lines, s.clock

    def claude_request(self, s, model, sidechain):
        t = self.t
        message_id = "msg_01" + self.hexid(22)
        request_id = "req_01" + self.hexid(22)
        input_tokens, output, cache_creation, cache_read, blocks, usage = self.request_content(
            s.cwd, 0.5, lambda: {"type": "thinking", "thinking": "Let me check the code path first. " * self.rng.randint(1, 20),
                                 "signature": self.hexid(64)},
            lambda: "I'll look at the relevant files. " * self.rng.randint(1, 12))
        first_time = None
        for block in blocks:
            s.tick(0.01, 1.5)
            line = json.loads(dumps(t.assistant))
            line["message"].update(id=message_id, model=model, content=[block],
                                   stop_reason="tool_use" if block["type"] == "tool_use" else "end_turn", usage=usage)
            u = self.uid()
            line.update(parentUuid=s.parent, uuid=u, timestamp=iso(s.clock), requestId=request_id, requestRef=self.uid(),
                        requestedModel=model, sessionId=s.sid, cwd=s.cwd, isSidechain=sidechain)
            s.parent = u
            s.add(dumps(line))
            if first_time is None:
                first_time = s.clock
        self.totals.add("Claude", first_time, model, input_tokens, output, cache_creation, cache_read)
        for block in blocks:
            if block["type"] != "tool_use":
                continue
            s.tick(0.2, 20)
            result = json.loads(dumps(t.tool_result))
            if self.rng.random() < 0.04:
                body = "".join("%5d  let value_%d = compute(input, %d);\n" % (i, i, i) for i in range(self.rng.randint(1700, 2200)))
            else:
                body = "ok\n" * self.rng.randint(1, 300)
            result["message"]["content"][0].update(tool_use_id=block["id"], content=body)
            result["toolUseResult"] = {"stdout": body[:2000], "stderr": "", "interrupted": False, "isImage": False, "noOutputExpected": False}
            u = self.uid()
            result.update(parentUuid=s.parent, uuid=u, timestamp=iso(s.clock), sessionId=s.sid, cwd=s.cwd,
                          sourceToolAssistantUUID=s.parent, isSidechain=sidechain)
            s.parent = u
            s.add(dumps(result))

    def request_content(self, cwd, thinking_share, thinking_block, text):
        """One request's counts, its content blocks (thinking, text, tool uses) and its usage object."""
        input_tokens = self.rng.choice([3, 4, 6, 8, 12, 25]) if self.rng.random() < 0.8 else self.rng.randint(500, 20000)
        cache_creation = self.rng.randint(0, 6000)
        cache_read = self.rng.randint(8000, 160000)
        output = self.rng.randint(12, 2400)
        blocks = []
        if self.rng.random() < thinking_share:
            blocks.append(thinking_block())
        if self.rng.random() < 0.6:
            blocks.append({"type": "text", "text": text()})
        for _ in range(self.rng.choice([0, 1, 1, 1, 2, 3])):
            name = self.weighted(TOOLS)
            tool_input = {"command": self.rng.choice(COMMANDS), "description": "Run it"} if name == "Bash" else {"file_path": cwd + "/src/main.rs"}
            blocks.append({"type": "tool_use", "id": "toolu_01" + self.hexid(22), "name": name, "input": tool_input})
        if not blocks:
            blocks.append({"type": "text", "text": "Done."})
        usage = {
            "input_tokens": input_tokens, "cache_creation_input_tokens": cache_creation, "cache_read_input_tokens": cache_read,
            "output_tokens": output, "output_tokens_details": {"thinking_tokens": 0},
            "server_tool_use": {"web_search_requests": 0, "web_fetch_requests": 0}, "service_tier": "standard",
            "cache_creation": {"ephemeral_1h_input_tokens": 0, "ephemeral_5m_input_tokens": cache_creation},
            "inference_geo": "", "iterations": [], "speed": "standard", "fallback_credit": None,
        }
        return input_tokens, output, cache_creation, cache_read, blocks, usage

    def claude_files(self, count, total_bytes):
        root = os.path.join(self.home, ".claude", "projects")
        mean = total_bytes / count
        made = 0
        while made < count:
            project = self.rng.choice(PROJECTS[:-1] if self.rng.random() < 0.9 else PROJECTS)
            folder = os.path.join(root, "-home-user-src-" + project)
            model = self.weighted(CLAUDE_MODELS)
            start = self.session_start()
            budget = min(max(self.rng.lognormvariate(0, 0.8) * mean * 0.71, 20000), 12 * mean)
            prefix = None
            if self.finished and self.rng.random() < 0.03:
                # A resumed session starts with the lines of an earlier one.
                old_folder, old_lines, old_end = self.rng.choice(self.finished)
                folder, prefix = old_folder, old_lines[: max(1, len(old_lines) // 2)]
                start = max(old_end, start)
            sid, lines, end = self.claude_session(budget, start, project, model, prefix=prefix)
            self.write_session(folder, sid, lines, end)
            made += 1
            if made < count and self.rng.random() < 0.1:
                agent = "agent-" + self.hexid(17)
                _, sub_lines, sub_end = self.claude_session(budget / 4, start + dt.timedelta(minutes=3), project, SUBAGENT_MODEL, sidechain=True)
                self.write(os.path.join(folder, sid, "subagents", agent + ".jsonl"), sub_lines, sub_end)
                made += 1

    def write_session(self, folder, sid, lines, end):
        """Writes a session's transcript and keeps it as one that a later session may resume."""
        self.write(os.path.join(folder, sid + ".jsonl"), lines, end)
        self.finished.append((folder, lines, end))
        if len(self.finished) > 40:
            self.finished.pop(0)

    def session_start(self):
        earliest = self.window_start - 5 * DAY
        latest = self.now - dt.timedelta(hours=3)
        return earliest + (latest - earliest) * self.rng.random()

    # Codex ----------------------------------------------------------------------

    def codex_call(self, clock, body):
        """A function call line and the line of its output."""
        call = json.loads(dumps(self.t.function_call))
        call["timestamp"] = iso(clock)
        call["payload"].update(id="fc_" + self.hexid(24), call_id="call_" + self.hexid(24),
                               arguments=json.dumps({"cmd": self.rng.choice(CODEX_COMMANDS), "yield_time_ms": 10000}))
        output = json.loads(dumps(self.t.call_output))
        output["timestamp"] = iso(clock)
        text = body()
        output["payload"]["output"] = "Chunk ID: %s\nProcess exited with code 0\nOutput:\n%s" % (self.hexid(6), text)
        return dumps(call), dumps(output)

    def codex_token_count(self, clock, totals, model, usage_record):
        """The token_count event of one response (its token usage record is written first); its counts join the
        running totals and the expected ones."""
        input_tokens = self.rng.randint(2000, 60000)
        cached = self.rng.randint(0, input_tokens)
        output_tokens = self.rng.randint(10, 3000)
        last = {"input_tokens": input_tokens, "cached_input_tokens": cached, "cache_write_input_tokens": 0,
                "output_tokens": output_tokens, "reasoning_output_tokens": 0, "total_tokens": input_tokens + output_tokens}
        for key in ("input_tokens", "cached_input_tokens", "output_tokens", "total_tokens"):
            totals[key] += last[key]
        usage_record()
        event = json.loads(dumps(self.t.token_count))
        event["timestamp"] = iso(clock)
        event["payload"]["info"].update(total_token_usage=dict(totals), last_token_usage=last)
        limits = event["payload"]["rate_limits"]
        limits["primary"].update(used_percent=round(self.rng.uniform(1, 90), 1),
                                 resets_at=int(clock.timestamp()) + self.rng.randint(60, 18000))
        self.totals.add("Codex", clock, model, input_tokens, output_tokens, 0, cached)
        return dumps(event)

    def codex_files(self, count, total_bytes):
        t = self.t
        mean = total_bytes / count
        for _ in range(count):
            start = self.session_start()
            sid = self.uid()
            cwd = "/home/user/src/" + self.rng.choice(PROJECTS)
            budget = min(max(self.rng.lognormvariate(0, 0.6) * mean * 0.80, 40000), 8 * mean)
            clock = start
            lines = []

            def emit(template, **values):
                lines.append(fill(template, TS=iso(clock), SESSIONID=sid, CWD=cwd, **values))

            emit(t.codex_meta)
            for template in t.codex_head:
                emit(template)
            context = json.loads(dumps(t.turn_context))
            context["payload"].update(cwd=cwd, model=CODEX_MODEL, turn_id=self.uid())
            context["timestamp"] = iso(clock)
            lines.append(dumps(context))
            totals = {"input_tokens": 0, "cached_input_tokens": 0, "cache_write_input_tokens": 0, "output_tokens": 0,
                      "reasoning_output_tokens": 0, "total_tokens": 0}
            size = sum(len(line) + 1 for line in lines)
            counted = len(lines)
            limit = self.now - dt.timedelta(minutes=2)
            while size < budget and clock < limit:
                clock += dt.timedelta(seconds=self.rng.uniform(30, 900))
                emit(t.codex_user)
                emit(t.codex_item)
                for _ in range(self.rng.randint(1, 5)):
                    clock += dt.timedelta(seconds=self.rng.uniform(1, 30))
                    for _ in range(self.rng.choice([0, 1, 1, 2])):
                        call, output = self.codex_call(clock, lambda: "x" * (
                            self.rng.randint(20000, 30000) if self.rng.random() < 0.1 else self.rng.randint(50, 3000)))
                        lines.append(call)
                        emit(t.command_done)
                        lines.append(output)
                    if self.rng.random() < 0.1:
                        lines.append(dumps({"timestamp": iso(clock), "type": "event_msg",
                                            "payload": {"type": "patch_apply_end", "call_id": "call_" + self.hexid(24), "success": True}}))
                    lines.append(self.codex_token_count(clock, totals, CODEX_MODEL, lambda: emit(t.usage_record)))
                    emit(t.agent_message)
                emit(t.task_complete)
                size += sum(len(line) + 1 for line in lines[counted:])
                counted = len(lines)
            day = clock.strftime("%Y/%m/%d")
            name = "rollout-%s-%s.jsonl" % (start.strftime("%Y-%m-%dT%H-%M-%S"), sid)
            self.write(os.path.join(self.home, ".codex", "sessions", day, name), lines, clock)


REAL_PROJECTS = PROJECTS + ["payments", "search", "cli-tools", "website"]
# At most four models a day (two Claude models, the subagents' one and one Codex model): the snapshot
# keeps a day's four largest, and the comparison checks every (day, model) pair.
REAL_CLAUDE_MODELS = [("claude-opus-4-5-20251101", 0.6), ("claude-sonnet-4-5-20250929", 0.4)]
REAL_CODEX_MODELS = [("gpt-5.2-codex", 1.0)]
WORDS = ("the parser keeps each line of the log and reads the usage of every request once "
         "while the tool results and prompt snapshots pass by unread").split()


class RealisticCorpus(LongLinesCorpus):
    """Line kinds, sizes and proportions as in the captured transcripts and rollouts."""

    def __init__(self, home, now, seed):
        super().__init__(home, now, seed)
        t = self.t
        claude = load_lines(os.path.join(FIXTURES, "claude", "transcripts", "twotools.jsonl"))
        error = load_lines(os.path.join(FIXTURES, "claude", "transcripts", "apierror.jsonl"))
        self.queue = [t.hole(claude[0]), t.hole(claude[1])]
        self.shape = t.hole(claude[13])
        self.blob = claude[14]
        self.api_error = error[28]
        # Prompt snapshots as captured: the 7.5 KB one of a session's start and the 57-64 KB ones with the tools.
        self.snapshots = [t.hole(claude[12])] + [
            t.hole(t.padded(claude[24], len(dumps(claude[24])) + extra)) for extra in (0, 3000, 7000)]
        codex = load_lines(os.path.join(FIXTURES, "codex", "rollouts", "twotools.jsonl"))
        self.task_started = t.hole(codex[1])
        self.developer = t.hole(codex[2])
        self.environment = t.hole(codex[3])
        self.world_state = t.hole(codex[4])
        self.thread_settings = t.hole(codex[6])
        self.command_item = t.hole(codex[12])
        self.agent_item = t.hole(codex[17])
        self.api_errors = 0
        self.subagents = 0
        self.resumed = 0
        self.resumed_lines = 0
        self.null_counts = 0

    @property
    def notes(self):
        return ["claude: %d API-error lines, %d subagent transcripts, %d resumed transcripts repeating %d earlier lines"
                % (self.api_errors, self.subagents, self.resumed, self.resumed_lines),
                "codex: %d token_count events without token counts" % self.null_counts]

    def text(self, size):
        words = []
        length = 0
        while length < size:
            word = self.rng.choice(WORDS)
            words.append(word)
            length += len(word) + 1
        return " ".join(words)

    def body(self, small, medium, large, shares):
        """A tool output: mostly short, some pages of text, a few very long ones."""
        r = self.rng.random()
        lo, hi = small if r < shares[0] else medium if r < shares[1] else large
        return "".join("%5d  %s\n" % (i, self.text(60)) for i in range(self.rng.randint(lo, hi) // 70 + 1))

    # Claude Code ------------------------------------------------------------

    def claude_session(self, budget, start, project, model, sidechain=False, prefix=None):
        t = self.t
        s = SessionLines(self, start, "/home/user/src/" + project, prefix)

        def emit(template):
            s.emit(template, chain="@@UUID@@" in template)

        def emit_obj(obj, chain=True):
            if chain:
                u = self.uid()
                obj.update(parentUuid=s.parent, uuid=u)
                s.parent = u
            obj.update(timestamp=iso(s.clock), sessionId=s.sid)
            if "cwd" in obj:
                obj.update(cwd=s.cwd, isSidechain=sidechain)
            s.add(dumps(obj))

        if not prefix:
            for template in t.claude_session_head:
                emit(template)
                s.tick(0.001, 0.05)
        limit = self.now - dt.timedelta(minutes=2)
        while s.size < budget and s.clock < limit:
            s.tick(30, 900)
            if self.rng.random() < 0.6:
                for template in self.queue:
                    emit(template)
            prompt = json.loads(dumps(t.prompt))
            prompt.update(promptId=self.uid(), cwd=s.cwd)
            prompt["message"]["content"] = "Please look at %s: %s" % (project, self.text(self.rng.randint(40, 1200)))
            emit_obj(prompt)
            for _ in range(self.rng.randint(1, 8)):
                s.tick(1, 60)
                self.claude_request(s, emit, emit_obj, model)
            emit(t.system)
            emit(t.last_prompt)
        emit(t.cost)
        return s.sid, s.lines, s.clock

    def claude_request(self, s, emit, emit_obj, model):
        t = self.t
        if self.rng.random() < 0.3:
            # Request blobs as captured: a user turn of about 1 KB or a system block of about 9.6 KB.
            blob = json.loads(dumps(self.blob))
            blob["hash"] = self.hexid(64)
            size = self.rng.randint(50, 1200) if self.rng.random() < 0.5 else self.rng.randint(8500, 10500)
            blob["message"]["content"][1]["text"] = self.text(size)
            emit_obj(blob, chain=False)
        request_id = "req_01" + self.hexid(22)
        if self.rng.random() < 0.015:
            # An API error: the request is sent a few times, then Claude Code writes a synthetic answer.
            for _ in range(self.rng.randint(1, 3)):
                emit(t.api_request)
                s.tick(0.5, 4)
            error = json.loads(dumps(self.api_error))
            error["requestId"] = request_id
            error["message"]["id"] = self.uid()
            emit_obj(error)
            emit(t.last_prompt)
            emit(t.atis)
            self.api_errors += 1
            return
        emit(t.api_request)
        message_id = "msg_01" + self.hexid(22)
        input_tokens, output, cache_creation, cache_read, blocks, usage = self.request_content(
            s.cwd, 0.45, lambda: {"type": "thinking", "thinking": "", "signature": self.hexid(self.rng.randint(40, 400))},
            lambda: self.text(int(self.rng.triangular(10, 1500, 80))))
        if any(block["type"] == "tool_use" for block in blocks):
            emit(t.tools_used)
        first_time = None
        for index, block in enumerate(blocks):
            s.tick(0.01, 1.5)
            line = json.loads(dumps(t.assistant))
            line["message"].update(id=message_id, model=model, content=[block],
                                   stop_reason="tool_use" if block["type"] == "tool_use" else "end_turn", usage=usage)
            line.update(requestId=request_id, requestRef=self.uid(), requestedModel=model, apiBlockIndex=index)
            emit_obj(line)
            if first_time is None:
                first_time = s.clock
        self.totals.add("Claude", first_time, model, input_tokens, output, cache_creation, cache_read)
        emit(t.last_prompt)
        emit(t.atis)
        for block in blocks:
            if block["type"] != "tool_use":
                continue
            s.tick(0.2, 20)
            result = json.loads(dumps(t.tool_result))
            body = self.body((0, 1200), (2000, 12000), (20000, 60000), (0.85, 0.97))
            result["message"]["content"][0].update(tool_use_id=block["id"], content=body)
            result["toolUseResult"] = {"stdout": body[:2000], "stderr": "", "interrupted": False, "isImage": False, "noOutputExpected": False}
            result.update(sourceToolAssistantUUID=s.parent)
            emit_obj(result)
        if self.rng.random() < 0.5:
            emit(self.snapshots[0] if self.rng.random() < 0.4 else self.rng.choice(self.snapshots[1:]))
        if self.rng.random() < 0.08:
            emit(self.shape)

    def claude_files(self, count, total_bytes):
        root = os.path.join(self.home, ".claude", "projects")
        sigma = 1.0
        made = 0
        written = self.bytes
        while made < count:
            # Sessions of lognormal size around what is left to write, so that the total lands near total_bytes.
            mean = max((total_bytes - (self.bytes - written)) / (count - made), 30000)
            project = self.rng.choice(REAL_PROJECTS)
            folder = os.path.join(root, "-home-user-src-" + project)
            model = self.weighted(REAL_CLAUDE_MODELS)
            start = self.session_start()
            budget = min(max(self.rng.lognormvariate(-sigma * sigma / 2, sigma) * mean, 30000), 20 * mean)
            prefix = None
            if self.finished and self.rng.random() < 0.08:
                # A resumed session: its new transcript starts with the lines of the earlier one.
                old_folder, old_lines, old_end = self.rng.choice(self.finished)
                folder, prefix = old_folder, old_lines
                start = max(old_end, start)
                self.resumed += 1
                self.resumed_lines += len(prefix)
            sid, lines, end = self.claude_session(budget, start, project, model, prefix=prefix)
            self.write_session(folder, sid, lines, end)
            made += 1
            if made < count and self.rng.random() < 0.055:
                agent = "agent-" + self.hexid(17)
                sub_model = SUBAGENT_MODEL if self.rng.random() < 0.5 else model
                _, sub_lines, sub_end = self.claude_session(budget / 4, start + dt.timedelta(minutes=3), project, sub_model,
                                                            sidechain=True)
                self.write(os.path.join(folder, sid, "subagents", agent + ".jsonl"), sub_lines, sub_end)
                self.subagents += 1
                made += 1

    # Codex ----------------------------------------------------------------------

    def codex_files(self, count, total_bytes):
        t = self.t
        sigma = 0.8
        written = self.bytes
        for made in range(count):
            mean = max((total_bytes - (self.bytes - written)) / (count - made), 30000)
            start = self.session_start()
            sid = self.uid()
            cwd = "/home/user/src/" + self.rng.choice(REAL_PROJECTS)
            model = self.weighted(REAL_CODEX_MODELS)
            budget = min(max(self.rng.lognormvariate(-sigma * sigma / 2, sigma) * mean, 30000), 10 * mean)
            clock = start
            lines = []

            def emit(template, **values):
                lines.append(fill(template, TS=iso(clock), SESSIONID=sid, CWD=cwd, **values))

            def emit_obj(obj):
                obj["timestamp"] = iso(clock)
                lines.append(dumps(obj))

            emit(t.codex_meta)
            totals = {"input_tokens": 0, "cached_input_tokens": 0, "cache_write_input_tokens": 0, "output_tokens": 0,
                      "reasoning_output_tokens": 0, "total_tokens": 0}
            size = len(lines[0]) + 1
            counted = len(lines)
            limit = self.now - dt.timedelta(minutes=2)
            turn = 0
            while size < budget and clock < limit:
                clock += dt.timedelta(seconds=self.rng.uniform(30, 900))
                emit(self.task_started)
                if turn == 0:
                    emit(self.developer)
                    emit(self.environment)
                    emit(self.world_state)
                context = json.loads(dumps(t.turn_context))
                context["payload"].update(cwd=cwd, model=model, turn_id=self.uid())
                emit_obj(context)
                emit(self.thread_settings)
                if self.rng.random() < 0.7:
                    # Codex writes the rate limits at the start of a turn, before there are any counts.
                    event = json.loads(dumps(t.token_count))
                    event["payload"]["info"] = None
                    emit_obj(event)
                    self.null_counts += 1
                emit(t.codex_user)
                emit(t.codex_item)
                for _ in range(self.rng.randint(1, 6)):
                    clock += dt.timedelta(seconds=self.rng.uniform(1, 30))
                    for _ in range(self.rng.choice([0, 1, 1, 2, 3])):
                        call, output = self.codex_call(
                            clock, lambda: self.body((0, 1500), (2000, 10000), (15000, 30000), (0.6, 0.92)))
                        lines.append(call)
                        emit(self.command_item)
                        lines.append(output)
                    if self.rng.random() < 0.08:
                        emit_obj({"type": "event_msg", "payload": {"type": "patch_apply_end", "call_id": "call_" + self.hexid(24), "success": True}})
                    lines.append(self.codex_token_count(clock, totals, model, lambda: emit(t.usage_record)))
                emit(self.agent_item)
                emit(t.agent_message)
                emit(t.task_complete)
                size += sum(len(line) + 1 for line in lines[counted:])
                counted = len(lines)
                turn += 1
            day = clock.strftime("%Y/%m/%d")
            name = "rollout-%s-%s.jsonl" % (start.strftime("%Y-%m-%dT%H-%M-%S"), sid)
            self.write(os.path.join(self.home, ".codex", "sessions", day, name), lines, clock)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--home", required=True)
    parser.add_argument("--size", choices=sorted(SIZES), default="small")
    parser.add_argument("--shape", choices=["realistic", "long-lines"], default="realistic")
    parser.add_argument("--now", help="UTC time the corpus ends at, RFC 3339 (default: now)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--expect", help="write the known per-day totals here")
    args = parser.parse_args()

    if args.now:
        now = dt.datetime.fromisoformat(args.now.replace("Z", "+00:00")).astimezone(dt.timezone.utc)
    else:
        now = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    if args.shape == "long-lines":
        files, total = SIZES[args.size]
        corpus = LongLinesCorpus(args.home, now, args.seed)
        codex_files = max(2, files * 14 // 100)
        corpus.claude_files(files - codex_files, total * 0.9)
        corpus.codex_files(codex_files, total * 0.1)
    else:
        claude_files, claude_bytes, codex_files, codex_bytes = REALISTIC_SIZES[args.size]
        corpus = RealisticCorpus(args.home, now, args.seed)
        corpus.claude_files(claude_files, claude_bytes)
        corpus.codex_files(codex_files, codex_bytes)
    if args.expect:
        with open(args.expect, "w") as f:
            json.dump({"now": iso(now), "window_start": corpus.window_start.strftime("%Y-%m-%d"),
                       "days": corpus.totals.days}, f, indent=1, sort_keys=True)
    print("corpus: %d files, %.1f MB, %d lines (mean %.0f bytes), now %s"
          % (corpus.files, corpus.bytes / 1e6, corpus.lines, corpus.bytes / max(corpus.lines, 1), iso(now)), file=sys.stderr)
    for note in getattr(corpus, "notes", []):
        print("  " + note, file=sys.stderr)


if __name__ == "__main__":
    main()
