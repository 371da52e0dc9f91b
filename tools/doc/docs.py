#!/usr/bin/env python3
"""Man pages and bash completion of the tools, from one source per page.

  docs.py man SOURCE OUT            the man page (roff)
  docs.py completion SOURCE OUT     the bash completion script
  docs.py check SOURCE TOOL [STAMP] the source against TOOL --help and each
                                    subcommand's --help; writes STAMP when
                                    they agree, else names every difference
                                    and exits 1

A source (JSON) holds the page's prose and, for a tool, its subcommands and
options as the tool defines them; the check keeps the two from drifting.
"""
import json
import re
import subprocess
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# ---- man page ----

def roff(text):
    """Text for a roff line: backslashes, hyphens and a leading dot or quote escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]+)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def paragraphs(out, items):
    for i, p in enumerate(items):
        if i:
            out.append(".PP")
        out.append(roff(p))


def option_heading(o):
    words = ["\\fB" + roff(o["name"]) + "\\fR"]
    if o.get("arg"):
        words.append("\\fI" + roff(o["arg"]) + "\\fR")
    return " ".join(words)


def man(src):
    out = []
    name = src["name"]
    out.append('.TH %s %d "" "CorvaneKeyInf" "%s"' % (name.upper(), src["section"], src.get("manual", "CorvaneKeyInf")))
    out.append(".nh")
    out.append(".ad l")
    out.append(".SH NAME")
    out.append(roff(name) + " \\- " + roff(src["summary"]))
    if src.get("synopsis"):
        out.append(".SH SYNOPSIS")
        for i, line in enumerate(src["synopsis"]):
            if i:
                out.append(".br")
            out.append(roff(line))
    if src.get("description"):
        out.append(".SH DESCRIPTION")
        paragraphs(out, src["description"])
    if src.get("options"):
        out.append(".SH OPTIONS")
        for o in src["options"]:
            out.append(".TP")
            out.append(option_heading(o))
            out.append(roff(o["help"]))
    if src.get("commands"):
        out.append(".SH COMMANDS")
        for c in src["commands"]:
            out.append(".SS " + roff(c["name"]))
            out.append(roff(c["help"]))
            for p in c.get("description", []):
                out.append(".PP")
                out.append(roff(p))
            for p in c.get("positionals", []):
                out.append(".TP")
                out.append("\\fI" + roff(p["name"]) + "\\fR")
                out.append(roff(p["help"]))
            for o in c.get("options", []):
                out.append(".TP")
                out.append(option_heading(o))
                out.append(roff(o["help"]))
    for s in src.get("sections", []):
        out.append(".SH " + roff(s["title"]))
        paragraphs(out, s.get("paragraphs", []))
        for item in s.get("items", []):
            out.append(".TP")
            out.append("\\fB" + roff(item["term"]) + "\\fR")
            out.append(roff(item["text"]))
        if s.get("example"):
            out.append(".PP")
            out.append(".nf")
            out.append(".RS 4")
            for line in s["example"]:
                out.append(roff(line) if line else "")
            out.append(".RE")
            out.append(".fi")
    return "\n".join(out) + "\n"


# ---- bash completion ----

def completion(src):
    name = src["name"]
    fn = "_" + re.sub(r"\W", "_", name)
    commands = src["commands"]
    top = [c["name"] for c in commands] + [o["name"] for o in src.get("options", [])]
    valued_globals = [o["name"] for o in src.get("options", []) if o.get("arg")]
    lines = [
        "# bash completion of %s" % name,
        "%s() {" % fn,
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i",
        "    for ((i = 1; i < COMP_CWORD; i++)); do",
        "        case ${COMP_WORDS[i]} in",
    ]
    if valued_globals:
        lines.append("            %s) ((i++)) ;;" % "|".join(valued_globals))
    lines += [
        "            -*) ;;",
        "            *) cmd=${COMP_WORDS[i]}; break ;;",
        "        esac",
        "    done",
        "    case $prev in",
    ]
    # Values of options, by the command they belong to.
    owners = {}
    for c in commands:
        for o in c.get("options", []):
            if o.get("arg"):
                owners.setdefault(o["name"], []).append((c["name"], o.get("complete")))
    for o in src.get("options", []):
        if o.get("arg"):
            owners.setdefault(o["name"], []).append(("*", o.get("complete")))
    for option, uses in owners.items():
        lines.append("        %s)" % option)
        lines.append("            case $cmd in")
        by_reply = {}
        for command, kind in uses:
            by_reply.setdefault(complete_reply(name, kind), []).append(command)
        for reply, names in by_reply.items():
            lines.append("                %s) %s ;;" % ("*" if "*" in names else "|".join(names), reply))
        lines.append("            esac")
        lines.append("            return ;;")
    lines += [
        "    esac",
        "    case $cmd in",
        '        "") mapfile -t COMPREPLY < <(compgen -W "%s" -- "$cur"); return ;;' % " ".join(top),
    ]
    for c in commands:
        opts = [o["name"] for o in c.get("options", [])] + ["--help"]
        files = any(p.get("complete") == "files" for p in c.get("positionals", []))
        serials = any(p.get("complete") == "serials" for p in c.get("positionals", []))
        lines.append("        %s)" % c["name"])
        lines.append('            if [[ $cur == -* ]]; then')
        lines.append('                mapfile -t COMPREPLY < <(compgen -W "%s" -- "$cur")' % " ".join(opts))
        if files:
            lines.append("            else")
            lines.append("                %s" % complete_reply(name, "files"))
        elif serials:
            lines.append("            else")
            lines.append("                %s" % complete_reply(name, "serials"))
        lines.append("            fi")
        lines.append("            return ;;")
    lines += [
        "    esac",
        "}",
        "complete -F %s %s" % (fn, name),
    ]
    return "\n".join(lines) + "\n"


def complete_reply(name, kind):
    if kind == "files":
        return 'compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- "$cur")'
    if kind == "dirs":
        return 'compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- "$cur")'
    if kind == "serials":
        # The serials the tool itself lists, first word of each line.
        return ('mapfile -t COMPREPLY < <(compgen -W "$(%s list 2>/dev/null | while read -r s _; do echo "$s"; done)" -- "$cur")'
                % name)
    if isinstance(kind, list):
        return 'mapfile -t COMPREPLY < <(compgen -W "%s" -- "$cur")' % " ".join(kind)
    return "COMPREPLY=()"


# ---- check against --help ----

def parse_help(text):
    """Options (name -> (arg, choices)), positionals and subcommands of one CLI11 help text."""
    options, positionals, subcommands = {}, [], []
    section = None
    for line in text.splitlines():
        if re.match(r"^[A-Z][a-z]+:$", line):
            section = line[:-1]
            continue
        if not line.startswith("  ") or line.startswith("   "):
            continue
        item = line.strip()
        if section == "Options":
            m = re.match(r"^((?:-\w,)?--[\w-]+)(?: ([A-Z_]+)(?::\{([^}]*)\})?)?", item)
            if m:
                name = m.group(1).split(",")[-1]
                choices = m.group(3).split(",") if m.group(3) else None
                options[name] = (m.group(2), choices)
        elif section == "Positionals":
            m = re.match(r"^(\w[\w-]*) ([A-Z_]+)", item)
            if m:
                positionals.append((m.group(1), m.group(2)))
        elif section == "Subcommands":
            m = re.match(r"^([a-z][\w-]*)", item)
            if m:
                subcommands.append(m.group(1))
    return options, positionals, subcommands


def run_help(tool, args):
    done = subprocess.run([tool] + args + ["--help"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit("%s %s --help exited %d: %s" % (tool, " ".join(args), done.returncode, done.stderr))
    return done.stdout


def compare_options(where, documented, helped, problems):
    names = {o["name"]: o for o in documented}
    shown = {n: v for n, v in helped.items() if n != "--help"}
    for n in sorted(set(shown) - set(names)):
        problems.append("%s: %s is in --help but not documented" % (where, n))
    for n in sorted(set(names) - set(shown)):
        problems.append("%s: %s is documented but not in --help" % (where, n))
    for n in sorted(set(names) & set(shown)):
        arg, choices = shown[n]
        if (names[n].get("arg") or None) != arg:
            problems.append("%s: %s takes %s in --help, %s documented" % (where, n, arg, names[n].get("arg")))
        listed = names[n].get("complete") if isinstance(names[n].get("complete"), list) else None
        if choices is not None and listed != choices:
            problems.append("%s: %s takes {%s} in --help, %s documented" % (where, n, ",".join(choices), listed))


def check(src, tool):
    problems = []
    top = run_help(tool, [])
    options, _, subcommands = parse_help(top)
    compare_options(src["name"], src.get("options", []), options, problems)
    documented = [c["name"] for c in src["commands"]]
    if documented != subcommands:
        problems.append("subcommands: --help lists %s, documented %s" % (subcommands, documented))
    env = set(re.findall(r"\b(CORVANE_[A-Z_]+)\b", top))
    described = set()
    for s in src.get("sections", []):
        for item in s.get("items", []):
            described.add(item["term"])
    for name in sorted(env - described):
        problems.append("environment: %s is in --help but not documented" % name)
    for c in src["commands"]:
        if c["name"] not in subcommands:
            continue
        text = run_help(tool, [c["name"]])
        opts, positionals, _ = parse_help(text)
        compare_options(src["name"] + " " + c["name"], c.get("options", []), opts, problems)
        documented_pos = [(p["name"], p.get("arg")) for p in c.get("positionals", [])]
        if documented_pos != positionals:
            problems.append("%s %s: positionals %s in --help, %s documented" % (src["name"], c["name"], positionals, documented_pos))
        for name in sorted(set(re.findall(r"\b(CORVANE_[A-Z_]+)\b", text)) - described):
            problems.append("%s %s: environment %s is in --help but not documented" % (src["name"], c["name"], name))
    return problems


def main(argv):
    if len(argv) < 4:
        raise SystemExit(__doc__)
    what, source = argv[1], load(argv[2])
    if what == "man":
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write(man(source))
    elif what == "completion":
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write(completion(source))
    elif what == "check":
        problems = check(source, argv[3])
        if problems:
            sys.stderr.write("%s: the documentation and --help of %s differ:\n  %s\n"
                             % (argv[2], argv[3], "\n  ".join(problems)))
            return 1
        if len(argv) > 4:
            with open(argv[4], "w", encoding="utf-8") as f:
                f.write("agree\n")
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
