"""A static reading of the add-on's shell scripts for what the router's BusyBox ash lacks, which
the test machine's ash would accept: every command a script runs must be a shell builtin of the
router's ash, an applet of its firmware (base.ROUTER_APPLETS), a function of the script
or one of the few tools beside BusyBox; `command`, `getopts`, `$RANDOM` and fractional sleeps
are refused; a function declares local every variable it sets; and the service script writes
only into its private directory or /dev/null.

Not a shell parser: a line-based reading that knows quotes, `$(...)`, case patterns and the
keywords, which is what these scripts use. Each finding is "LINE: what"."""
import re
from pathlib import Path

from tests.addon.base import ROUTER_APPLETS

APPLETS = set(ROUTER_APPLETS.read_text().split())
# BusyBox ash's builtins on the router, without `command` and `getopts`, which it lacks.
BUILTINS = {".", ":", "[", "[[", "alias", "break", "cd", "continue", "echo", "eval", "exec", "exit",
            "export", "false", "hash", "kill", "let", "local", "printf", "pwd", "read", "readonly",
            "return", "set", "shift", "source", "test", "times", "trap", "true", "type", "ulimit",
            "umask", "unalias", "unset", "wait"}
# Beside BusyBox on a SoftCenter router (merlin-busybox.md): the firmware's tools, SoftCenter's
# dbus and /koolshare/bin, and http_response from base.sh.
ROUTER_TOOLS = {"openssl", "curl", "nvram", "service", "dbus", "skipd", "http_response",
                "base64_encode", "base64_decode", "start-stop-daemon", "versioncmp", "tinylog",
                "perpd", "perpctl", "perpboot"}
KEYWORDS = {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "for", "case", "esac",
            "in", "!", "{", "}", "(", ")", "time"}
REFUSED_WORDS = [(re.compile(r"\bcommand\s+-[vV]\b"), "command -v (ash on the router has no command builtin)"),
                 (re.compile(r"\bgetopts\b"), "getopts"),
                 (re.compile(r"\$\{?RANDOM\b"), "$RANDOM"),
                 (re.compile(r"\b(u?sleep)\s+[0-9]*\.[0-9]"), "a fractional sleep")]


def _expansion_end(text, i):
    """Where the ${...} or $((...)) starting at i ends (the index after it)."""
    close = "}" if text.startswith("${", i) else "))"
    depth, j = 0, i + (2 if close == "}" else 3)
    opener = "{" if close == "}" else "("
    while j < len(text):
        if text[j] == opener:
            depth += 1
        elif text[j] == close[0]:
            if depth == 0 and text.startswith(close, j):
                return j + len(close)
            depth = max(0, depth - 1)
        j += 1
    return len(text)


def code_view(text, keep_double=False):
    """The script with comments removed and the literal text inside quotes, ${...} and $((...))
    blanked, keeping the commands of $(...) inside double quotes; line breaks stay where they
    were. keep_double keeps the text inside double quotes (for reading redirection targets)."""
    out = []
    i, n = 0, len(text)
    quote = None          # None, "'" or '"'
    depth = []            # for each open $( and ( inside it: the quote state to return to

    def blank(j):
        out.append("".join("\n" if ch == "\n" else " " for ch in text[i:j]))
        return j

    while i < n:
        c = text[i]
        if quote == "'":
            if c == "'":
                quote = None
                out.append(c)
                i += 1
            else:
                i = blank(i + 1)
            continue
        if (text.startswith("${", i) or text.startswith("$((", i)) and not keep_double:
            # One word that is an expansion: "$" and filler.
            j = _expansion_end(text, i)
            out.append("$" + "".join("\n" if ch == "\n" else "x" for ch in text[i + 1:j]))
            i = j
            continue
        if quote == '"':
            if text.startswith("$(", i):
                depth.append('"')
                quote = None
                out.append("$(")
                i += 2
            elif c == '"':
                quote = None
                out.append(c)
                i += 1
            elif keep_double:
                out.append(c)
                i += 1
            else:
                i = blank(i + 2 if c == "\\" else i + 1)
            continue
        if c == "\\" and i + 1 < n:
            i = blank(i + 2)
            continue
        if c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            j = text.find("\n", i)
            i = blank(n if j < 0 else j)
            continue
        if c in "'\"":
            quote = c
            out.append(c)
            i += 1
            continue
        if text.startswith("$(", i):
            depth.append(None)
            out.append("$(")
            i += 2
            continue
        if c == "(" and depth:
            depth.append(None)
        elif c == ")" and depth:
            quote = depth.pop()
        out.append(c)
        i += 1
    return "".join(out)


def blank_case_patterns(code):
    """The code view with the patterns of case statements ("a | b)") blanked."""
    out = list(code)
    stack = []            # per open case: "head" (before in), "pattern" or "body"
    for m in re.finditer(r";;|[()]|[^\s;()|&]+", code):
        token = m.group()
        state = stack[-1] if stack else None
        if state == "pattern":
            if token == "esac":
                stack.pop()
                continue
            for k in range(m.start(), m.end()):
                out[k] = " "
            if token == ")":
                stack[-1] = "body"
            continue
        if token == "case":
            stack.append("head")
        elif state == "head" and token == "in":
            stack[-1] = "pattern"
        elif state == "body" and token == ";;":
            stack[-1] = "pattern"
        elif state == "body" and token == "esac":
            stack.pop()
    # The separators between patterns ("|") are blanked with them.
    text = "".join(out)
    return text


SEPARATORS = re.compile(r"(\$\(|;;|&&|\|\||[;|&`(){}]|\bthen\b|\bdo\b|\belse\b)")
DUPLICATIONS = re.compile(r"\d*[<>]+&\d*-?")


def commands(line):
    """The words in command position on one line of the code view."""
    found = []
    parts = SEPARATORS.split(DUPLICATIONS.sub(" ", line))
    # parts alternates segment, separator, segment, ...: what follows ")" or "}" (the end of a
    # group or substitution) is not a command.
    for index in range(0, len(parts), 2):
        if index and parts[index - 1] in (")", "}"):
            continue
        words = parts[index].split()
        while words:
            word = words.pop(0)
            if word == "for":
                break              # for NAME in WORDS: no command until do
            if word in KEYWORDS:
                continue
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=\S*", word):
                continue           # an assignment before the command
            if re.match(r"\d*[<>]", word):
                if re.fullmatch(r"\d*[<>]+", word) and words:
                    words.pop(0)   # the redirection's target
                continue
            found.append(word)
            break
    return found


def unlisted_locals(code):
    """Variables a function sets (assignments, read, for) without declaring them local: a
    function of these scripts returns what it finds on its output or in its status, never in a
    global. Upper-case names are the environment's (exported for the agent) and are left alone.
    Yields (line number, function, name)."""
    lines = code.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\(\)\s*\{", lines[i])
        if not m:
            i += 1
            continue
        name, declared, assigned = m.group(1), set(), []
        if lines[i].rstrip().endswith("}"):
            body = [(i, lines[i][m.end():].rstrip()[:-1])]          # name() { ...; }
            i += 1
        else:
            end = i + 1
            while end < len(lines) and lines[end].rstrip() != "}":
                end += 1
            body = [(k, lines[k]) for k in range(i + 1, end)]
            i = end + 1
        for k, text in body:
            for segment in SEPARATORS.split(DUPLICATIONS.sub(" ", text)):
                words = segment.split()
                if words and words[0] == "local":
                    declared |= {w.split("=")[0] for w in words[1:]}
                    continue
                for word in words:
                    a = re.fullmatch(r"([a-z_][a-z0-9_]*)=\S*", word)
                    if not a:
                        break
                    assigned.append((k + 1, a.group(1)))
                if words[:1] == ["read"]:
                    assigned += [(k + 1, w) for w in words[1:] if re.fullmatch(r"[a-z_][a-z0-9_]*", w)]
                if words[:1] == ["for"] and len(words) > 1:
                    assigned.append((k + 1, words[1]))
        for number, var in assigned:
            if var not in declared:
                yield number, name, var


def defined_functions(text):
    return set(re.findall(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\(\)\s*\{", text, re.M))


def findings(script: Path, private_writes_only=False, companions=()):
    """companions: the scripts that the script sources or is sourced by (the service and its
    platform adapter, the firmware's helper.sh), whose functions it may call."""
    text = script.read_text()
    code = blank_case_patterns(code_view(text))
    targets = code_view(text, keep_double=True)
    functions = defined_functions(text)
    for other in companions:
        functions |= defined_functions(Path(other).read_text())
    allowed = BUILTINS | APPLETS | ROUTER_TOOLS | functions
    problems = []
    for number, (raw, line, target_line) in enumerate(zip(text.split("\n"), code.split("\n"),
                                                          targets.split("\n")), 1):
        for pattern, what in REFUSED_WORDS:
            if pattern.search(raw if what == "$RANDOM" else line):
                problems.append(f"{number}: {what}")
        for word in commands(line):
            if word.startswith(("$", '"', "'")) or word in allowed:
                continue
            problems.append(f"{number}: {word} is not a command the router has")
        if private_writes_only:
            for target in re.findall(r"\d?>>?(?!&)\s*([^\s;)|&]+)", target_line):
                target = target.strip('"')
                if target != "/dev/null" and not target.startswith("$PRIVATE/"):
                    problems.append(f"{number}: writes into {target} (only PRIVATE and /dev/null)")
    for number, function, var in unlisted_locals(code):
        problems.append(f"{number}: {function} sets {var} without local")
    return problems


# The agent's own files: those in its state directory (any path into it) and its pid file in
# /tmp. The add-on's scripts ask the agent (tarn-ledger info, restore --check 1) instead.
AGENT_FILES = re.compile(r"STATE_DIR\}?\"?/|/tarn_ledger/|(?<![\w.])(key\.json|key\.pass|address\.txt|seq\.lock|"
                         r"config\.json|state\.json|status\.json|status\.env|attempt\.json|daemon\.lock|key\.lock|"
                         r"tarn_ledger\.pid)(?![\w.])")


def agent_file_mentions(script: Path):
    """The lines of a script, comments aside, that name a file of the agent's: "LINE: text"."""
    found = []
    for number, line in enumerate(script.read_text().splitlines(), 1):
        if line.lstrip().startswith("#"):
            continue
        if AGENT_FILES.search(line):
            found.append(f"{number}: {line.strip()}")
    return found
