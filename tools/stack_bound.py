"""Static worst-case stack depth of the board image.

The call graph comes from the linked image's disassembly (objdump -d -C): `bl` calls and
branches into another function (tail calls), so the C library's code is covered as well
as the firmware's. A function's own frame is the larger of the compiler's figure (the
.su files of -fstack-usage) and what its code pushes and subtracts from sp; the compiler
counts 0 for a naked function whose assembly pushes.

What cannot be bounded this way is reported, never dropped: calls through a register
(with the known targets assumed where there are some), recursion (each cycle counted
once), frames of run-time size (their fixed part counted). A tail call is counted as if
the caller's frame were still there: an upper bound.
"""

import os
import re
from dataclasses import dataclass, field

# Pushed by the core when an exception is taken: r0-r3, r12, lr, pc, xPSR, and one word
# to realign the stack to 8 bytes.
EXCEPTION_FRAME = 9 * 4
# r4-r11, saved by the kernel's PendSV handler below the exception frame.
CONTEXT_SAVE = 8 * 4
# The kernel rounds a task's top of stack down to 8 bytes below its last word.
TOP_OF_STACK_ALIGNMENT = 8
TASK_OVERHEAD = EXCEPTION_FRAME + CONTEXT_SAVE + TOP_OF_STACK_ALIGNMENT

CONDITION = "(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
BRANCH = re.compile(f"^(?:b{CONDITION}|cbz|cbnz)$")
CALL = re.compile(f"^bl{CONDITION}$")
REGISTER_CALL = re.compile(f"^(?:blx|bx){CONDITION}$")
TARGET = re.compile(r"\b([0-9a-f]+) <")
REGISTER_LIST = re.compile(r"\{([^}]*)\}")
PRE_DECREMENT = re.compile(r"\[sp, #-(\d+)\]!")
SP_SUBTRACT = re.compile(r"^sp, (?:sp, )?#(\d+)$")
SP_SUBTRACT_REGISTER = re.compile(r"^sp, (?:sp, )?(r\d+|ip|fp|sl|lr)$")
# The linker's long branch between flash and SRAM: it loads its one literal, the target, into pc.
VENEER = "_veneer"


@dataclass
class Function:
    name: str
    start: int
    end: int = 0
    code_frame: int = 0
    calls: list = field(default_factory=list)      # target addresses of bl
    tail_calls: list = field(default_factory=list)  # target addresses of branches out
    indirect: list = field(default_factory=list)   # instructions calling through a register
    dynamic: list = field(default_factory=list)    # instructions moving sp by a register
    literals: list = field(default_factory=list)   # words of its literal pools
    su_frame: int = None
    su_dynamic: bool = False

    @property
    def frame(self):
        return max(self.code_frame, self.su_frame or 0)


def short_name(name):
    """The qualified name without return type, parameters, template arguments or clone
    suffix: `void (anonymous namespace)::serve<T>(T*) [clone .x]` -> `serve`; the same
    key for a demangled symbol and for a .su entry."""
    name = name.replace("(anonymous namespace)", "{anonymous}")
    name = re.sub(r" \[(?:clone|with) [^\]]*\]", "", name).strip()
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    while True:
        stripped = re.sub(r"<[^<>]*>", "", name)
        if stripped == name:
            break
        name = stripped
    name = name.split(" ")[-1].lstrip("*&")
    return name.replace("{anonymous}::", "")


def count_registers(operands):
    listed = REGISTER_LIST.search(operands)
    count = 0
    for item in listed.group(1).split(",") if listed else []:
        low, _, high = item.strip().partition("-")
        count += int(high[1:]) - int(low[1:]) + 1 if high else 1
    return count


def parse_disassembly(text):
    """Functions of an `objdump -d -C` listing, by start address."""
    functions = {}
    current = None
    for line in text.splitlines():
        header = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if header:
            current = Function(header.group(2), int(header.group(1), 16))
            functions[current.start] = current
            continue
        parts = line.split("\t")
        if current is None or len(parts) < 3 or not parts[0].strip().endswith(":"):
            continue
        address = int(parts[0].strip()[:-1], 16)
        mnemonic = parts[2].strip()
        operands = parts[3].split(" @ ")[0].split(" ; ")[0].strip() if len(parts) > 3 else ""
        current.end = address + len(parts[1].split()) * 2  # halfwords of Thumb code
        base = mnemonic.split(".")[0]
        target = TARGET.search(operands)
        if mnemonic == ".word":
            current.end = address + 4
            current.literals.append(int(operands.split()[0], 16))
            if current.name.endswith(VENEER):
                current.tail_calls.append(current.literals[-1] & ~1)
        elif base in ("push", "stmdb", "stmfd") and (base == "push" or operands.startswith("sp!")):
            current.code_frame += 4 * count_registers(operands)
        elif base in ("str", "strd") and PRE_DECREMENT.search(operands):
            current.code_frame += int(PRE_DECREMENT.search(operands).group(1))
        elif base in ("sub", "subw", "subs") and SP_SUBTRACT.match(operands):
            current.code_frame += int(SP_SUBTRACT.match(operands).group(1))
        elif base in ("sub", "subw", "subs") and SP_SUBTRACT_REGISTER.match(operands):
            current.dynamic.append(f"{mnemonic} {operands}")
        elif CALL.match(base) and target:
            current.calls.append(int(target.group(1), 16))
        elif BRANCH.match(base) and target:
            current.tail_calls.append(int(target.group(1), 16))
        elif REGISTER_CALL.match(base) and operands != "lr" and not target:
            current.indirect.append(f"{mnemonic} {operands}")
        elif base in ("mov", "ldr") and operands.startswith("pc,") and operands != "pc, lr" \
                and "[sp]" not in operands and not current.name.endswith(VENEER):
            current.indirect.append(f"{mnemonic} {operands}")
    return functions


# GCC names a clone in the .su file by what follows its last dot (`lineEnd.constprop` as
# `constprop`, and a variadic function by its last `)`): such a name is no key.
CLONE_SUFFIXES = {"constprop", "isra", "part", "cold", "lto_priv"}


def parse_su(text):
    """(name key, frame bytes, dynamic) of each line of a .su file; the key is empty where
    the compiler's name is cut short."""
    entries = []
    for line in text.splitlines():
        fields = line.rsplit("\t", 2)
        located = re.match(r"^.*?:\d+:\d+:(.*)$", fields[0]) if len(fields) == 3 else None
        if not located:
            continue
        qualifiers = fields[2].split(",")
        key = short_name(located.group(1))
        if not re.match(r"^[A-Za-z_][\w:]*$", key) or key in CLONE_SUFFIXES:
            key = ""
        entries.append((key, int(fields[1]),
                        "dynamic" in qualifiers and "bounded" not in qualifiers))
    return entries


def read_su_dir(folder):
    entries = []
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(".su"):
                with open(os.path.join(root, name)) as f:
                    entries += parse_su(f.read())
    return entries


def apply_su(functions, entries):
    """Gives each function the compiler's frame of its name; where one name has several
    entries (a static function of that name in several files) the largest counts.
    Returns the number of functions that got a figure."""
    by_key = {}
    for key, size, dynamic in entries:
        size_so_far, dynamic_so_far = by_key.get(key, (0, False))
        by_key[key] = (max(size, size_so_far), dynamic or dynamic_so_far)
    matched = 0
    for fn in functions.values():
        known = by_key.get(short_name(fn.name)) if short_name(fn.name) else None
        if known:
            fn.su_frame, fn.su_dynamic = known
            matched += 1
    return matched


# An assumed target list meaning: the functions whose addresses the direct callers load
# from their literal pools, i.e. the function pointers they pass.
PASSED_BY_CALLERS = "passed by callers"


@dataclass
class Level:
    """Functions entered at one level of a stack, the deepest of which counts: a task's
    entry, start-up, or the handlers of one priority; `entry_cost` is what entering the
    level pushes."""
    roots: list
    entry_cost: int = 0


@dataclass
class Stack:
    name: str
    size: int
    levels: list
    overhead: int = 0  # pushed onto it from outside its call graph


class CallGraph:
    def __init__(self, functions, assumed_targets):
        """assumed_targets: function name -> (target names or PASSED_BY_CALLERS, why) for
        its calls through a register."""
        self.functions = functions
        self.starts = sorted(functions)
        self.callers = {}
        for fn in functions.values():
            for address in fn.calls + fn.tail_calls:
                target = self.containing(address)
                if target is not None and target is not fn:
                    self.callers.setdefault(target.start, []).append(fn)
        self.by_name = {}
        for fn in functions.values():
            self.by_name.setdefault(fn.name, fn)
            self.by_name.setdefault(short_name(fn.name), fn)
        self.assumed = assumed_targets
        self.notes = {}  # text -> kind, in the order found
        self.memo = {}

    def containing(self, address):
        lo, hi = 0, len(self.starts)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.starts[mid] <= address:
                lo = mid + 1
            else:
                hi = mid
        fn = self.functions[self.starts[lo - 1]] if lo else None
        return fn if fn and address < max(fn.end, fn.start + 1) else None

    def note(self, kind, text):
        """kind: "assumed" (bounded with the known targets of a call through a register)
        or "not bounded"."""
        self.notes.setdefault(text, kind)

    def passed_to(self, fn):
        """Names of the functions whose Thumb addresses fn's callers hold as literals; a
        caller holding none passes on what its own callers give it."""
        names, seen, pending = [], {fn.start}, list(self.callers.get(fn.start, []))
        while pending:
            caller = pending.pop(0)
            if caller.start in seen:
                continue
            seen.add(caller.start)
            held = [self.functions[w & ~1].name for w in caller.literals
                    if w & 1 and (w & ~1) in self.functions]
            if held:
                names += [n for n in held if n not in names]
            else:
                pending += self.callers.get(caller.start, [])
        return names

    def callees(self, fn):
        out = []
        for address in fn.calls:
            target = self.containing(address)
            if target is None:
                self.note("not bounded", f"{short_name(fn.name)} calls 0x{address:X}, which is in no "
                          "function: counted as 0 B")
            else:
                out.append(target)
        for address in fn.tail_calls:
            target = self.containing(address)
            if target is not None and target is not fn:
                out.append(target)
        if fn.indirect:
            name = short_name(fn.name)
            how = ", ".join(dict.fromkeys(fn.indirect))
            targets, why = self.assumed.get(name, (None, None))
            if targets == PASSED_BY_CALLERS:
                targets = self.passed_to(fn) or None
                why = f"{why}; none found" if targets is None else why
            missing = [t for t in targets or [] if t not in self.by_name]
            if targets is None:
                self.note("not bounded", f"{name} calls through a register ({how}): its "
                          f"targets are unknown{f' ({why})' if why else ''}, counted as 0 B")
            elif missing:
                self.note("not bounded", f"{name} calls through a register ({how}): the "
                          f"assumed targets {', '.join(missing)} are not in the image, counted as 0 B")
            else:
                found = [self.by_name[t] for t in targets]
                listed = ", ".join(short_name(t.name) for t in found) or "none"
                self.note("assumed", f"{name} calls through a register ({how}): {listed}, "
                          f"{why}")
                out += found
        if fn.dynamic or fn.su_dynamic:
            what = ", ".join(fn.dynamic) or "the compiler reports a dynamic frame"
            self.note("not bounded", f"{short_name(fn.name)} moves sp by a run-time amount "
                      f"({what}): its fixed {fn.frame} B counted")
        return out

    def deepest(self, fn, active=()):
        """(bytes, path, reach) of the deepest chain from fn. A call back into a function
        on the current chain is recursion: reported, and the cycle counted once. `reach`
        is the outermost chain position such a call returned to; only results that did
        not depend on the chain above them are kept for reuse."""
        if fn.start in self.memo:
            return self.memo[fn.start]
        here = len(active)
        active = active + (fn.start,)
        best, best_path, reach = 0, [], here
        for callee in self.callees(fn):
            if callee.start in active:
                at = active.index(callee.start)
                cycle = [short_name(self.functions[a].name) for a in active[at:]]
                self.note("not bounded", "recursion " + " > ".join(cycle + [cycle[0]]) +
                          ": the cycle counted once")
                reach = min(reach, at)
                continue
            depth, path, callee_reach = self.deepest(callee, active)
            reach = min(reach, callee_reach)
            if depth > best:
                best, best_path = depth, path
        result = (fn.frame + best, [short_name(fn.name)] + best_path, reach)
        if reach >= here:
            self.memo[fn.start] = (result[0], result[1], float("inf"))
        return result

    def bound(self, stack):
        total, parts = stack.overhead, []
        for level in stack.levels:
            best, best_path = 0, None
            for root in level.roots:
                fn = self.by_name.get(root)
                if fn is None:
                    raise LookupError(f"stack {stack.name}: no function {root} in the image")
                depth, path, _ = self.deepest(fn)
                if best_path is None or depth > best:
                    best, best_path = depth, path
            if best_path is not None:
                total += level.entry_cost + best
                parts.append(" > ".join(best_path))
        return total, " | ".join(parts)


def report(graph, stacks):
    """Prints one line per stack and what could not be bounded; returns the failures."""
    failures = []
    lines = []
    width = max(len(s.name) for s in stacks)
    for stack in stacks:
        total, path = graph.bound(stack)
        lines.append(f"  {stack.name:<{width}} {total:5d} B of {stack.size:5d} B  {path}")
        if total > stack.size:
            failures.append(f"stack {stack.name}: the bound {total} B exceeds its {stack.size} B")
    print(f"Stack bounds, worst case: a task's counts {TASK_OVERHEAD} B for an interrupt's frame, "
          f"the context save and the top-of-stack alignment; each | is an exception taken on "
          f"top ({EXCEPTION_FRAME} B frame)")
    for line in lines:
        print(line)
    for kind in ("not bounded", "assumed"):
        for text in sorted(t for t, k in graph.notes.items() if k == kind):
            print(f"  {kind}: {text}")
    return failures
