#!/usr/bin/env python3
"""Build-time generator of the user library's exported functions.

Usage: gen_exports.py TABLE NAMES OUTDIR

Reads the export table TABLE (its format is described at its top), the constants table it names on
its "constants" line (format at that table's top), and the list of the library's export names
NAMES, and writes into OUTDIR:
  userlib_exports.cpp   the callback-capable variants SwigDirector_<Class> of the director lines, then
                        the extern "C" wrappers, one per export row, one director_connect per
                        director and one getter per constant;
  userlib_abi.h         the C header: callback types, the registration functions, every wrapper's
                        prototype with who owns its result;
  userlib_key_tables.h  the C++ classes of constants that the constants table marks "generated";
  userlib.map           the linker version script: exactly these names are exported;
  userlib_null_cases.inc  for the tests: one case per nullable argument of every wrapper.

It refuses, naming the table line, anything that would make a wrong wrapper: an unknown kind, form,
guard or type, an export name that is not on the list, appears twice or holds four underscores in a
row, a form used with the wrong result or name, a copying argument or result without a guard; and in
the constants table a value that is not a plain ASCII text or a number of its kind, a member given
twice, a class without members. Files whose text is unchanged are not rewritten, so an edit of one
row rebuilds only what depends on the outputs.
"""

import os
import re
import sys
from dataclasses import dataclass, field

SCALARS = {"i32": "int32_t", "u32": "uint32_t", "u8": "uint8_t", "i64": "int64_t", "u64": "uint64_t",
           "bool": "int32_t"}
CLASS_PARAMS = ("cref", "ref", "val")          # checked for null, each with its own text
HANDLE_KINDS = CLASS_PARAMS + ("ptr",)         # cross as void*
RESULT_HANDLES = ("own", "copy", "ref", "ptr")
FORMS = ("new", "delete", "method", "static", "get", "set", "const", "upcast")
GUARDS = ("-", "std", "container")
SELF_FORMS = ("delete", "method", "get", "set", "upcast")
CALLBACK_KINDS = dict(SCALARS, handle="void*", str="const char*")
# The C++ value of each argument kind that is not passed as it comes, made from the C argument
# arg_<name>; and whether making it can throw (then it is made inside the guard).
LOCALS = {
    "bool": ("const bool {n} = arg_{n} != 0;", False),
    "cref": ("const {t}& {n} = *static_cast<const {t}*>(arg_{n});", False),
    "ref": ("{t}& {n} = *static_cast<{t}*>(arg_{n});", False),
    "ptr": ("{t}* const {n} = static_cast<{t}*>(arg_{n});", False),
    "val": ("{t} {n}(*static_cast<const {t}*>(arg_{n}));", True),
    "str": ("const std::string {n}(arg_{n});", True),
    "wstr": ("const std::u16string {n}(arg_{n});", True),
}

# The kinds of numeric constants: their C++ type and range.
CONSTANT_NUMBERS = {"i32": ("std::int32_t", -2**31, 2**31 - 1), "u32": ("std::uint32_t", 0, 2**32 - 1),
                    "i64": ("std::int64_t", -2**63, 2**63 - 1), "u64": ("std::uint64_t", 0, 2**64 - 1)}
CONSTANT_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}
IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"

REGISTRATIONS = [
    ("SWIGRegisterExceptionCallbacks_TessarinUserLib", "TessarinUiExceptionCallback",
     ["application", "arithmetic", "divideByZero", "indexOutOfRange", "invalidCast", "invalidOperation",
      "io", "nullReference", "outOfMemory", "overflow", "system"]),
    ("SWIGRegisterExceptionArgumentCallbacks_TessarinUserLib", "TessarinUiArgumentExceptionCallback",
     ["argument", "argumentNull", "argumentOutOfRange"]),
    ("SWIGRegisterStringCallback_TessarinUserLib", "TessarinUiStringCallback", ["callback"]),
    ("SWIGRegisterWStringCallback_TessarinUserLib", "TessarinUiWStringCallback", ["callback"]),
]


class TableError(Exception):
    pass


@dataclass
class Type:
    name: str
    cpp: str
    declared: str   # how the null texts spell the type; None when no argument of it is checked


@dataclass
class Param:
    kind: str       # str, wstr, a scalar, cref/ref/val/ptr (with type), fn (with callback)
    name: str
    type: str = None

    def null_text(self, types):
        if self.kind == "str":
            return "null string"
        if self.kind == "wstr":
            return "null wstring"
        if self.kind in CLASS_PARAMS:
            declared = types[self.type].declared
            return {"cref": declared + " const & type is null",
                    "ref": declared + " & type is null",
                    "val": "Attempt to dereference null " + declared}[self.kind]
        return None


@dataclass
class Export:
    where: str      # "<table>:<line>" of its row
    cls: str
    op: str
    form: str
    result: str
    result_type: str
    params: list
    guard: str
    call: str
    name: str = ""
    uses_self: bool = False


@dataclass
class Slot:
    where: str
    op: str
    result: str     # void, bool or str
    params: list    # (kind, C++ type, name): kind cref, val or enum
    pure: bool


@dataclass
class Director:
    where: str
    cls: str        # the exported class (a type line)
    prelude: str    # a statement run first in the destructor; "" for none
    slots: list = field(default_factory=list)

    @property
    def variant(self):
        return "SwigDirector_" + self.cls

    def callback_name(self, slot):
        return f"TessarinUi{self.cls}_{slot.op}Callback"


@dataclass
class ConstantClass:
    name: str       # in export names; "-" for constants at namespace level
    cpp: str        # the C++ class (or, for "-", the namespace)
    source: str     # "generated", "none" or the header that holds the class
    where: str
    members: list = field(default_factory=list)   # (member, kind, value): kind "str" or a number kind


@dataclass
class Table:
    includes: list = field(default_factory=list)
    types: dict = field(default_factory=dict)
    callbacks: dict = field(default_factory=dict)   # name -> (result C type, [(C type, name)])
    exports: list = field(default_factory=list)
    constants: dict = field(default_factory=dict)   # class name -> ConstantClass, in table order
    directors: dict = field(default_factory=dict)   # class name -> Director, in table order
    source: str = ""
    constants_source: str = ""


def c_string(text):
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t")
    return '"' + escaped + '"'


def split_kind(text):
    kind, _, type_name = text.partition(":")
    return kind, (type_name or None)


def parse_params(text, where, types, callbacks):
    if text == "-":
        return []
    params = []
    for item in text.split(","):
        words = item.split()
        if len(words) != 2:
            raise TableError(f"{where}: parameter '{item.strip()}' is not 'kind name'")
        kind, type_name = split_kind(words[0])
        if kind in HANDLE_KINDS:
            if type_name not in types:
                raise TableError(f"{where}: unknown type '{type_name}'")
            if kind in CLASS_PARAMS and types[type_name].declared is None:
                raise TableError(f"{where}: type '{type_name}' has no declared name for its null texts")
        elif kind == "fn":
            if type_name not in callbacks:
                raise TableError(f"{where}: unknown callback type '{type_name}'")
        elif kind not in SCALARS and kind not in ("str", "wstr") or type_name:
            raise TableError(f"{where}: unknown parameter kind '{words[0]}'")
        if (not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", words[1]) or words[1] in ("self", "error")
                or words[1].startswith(("arg_", "self_"))):
            raise TableError(f"{where}: bad parameter name '{words[1]}'")
        params.append(Param(kind, words[1], type_name))
    if len({p.name for p in params}) != len(params):
        raise TableError(f"{where}: two parameters share a name")
    return params


def export_name(cls, op):
    if op.startswith("new"):
        return "CSharp_new_" + cls + op[3:]
    if op == "delete":
        return "CSharp_delete_" + cls
    return "CSharp_" + (op if cls == "-" else cls + "_" + op)


def check_form(e, where, types):
    def need(condition, what):
        if not condition:
            raise TableError(f"{where}: {what}")
    if e.form == "new":
        need(re.fullmatch(r"new(__SWIG_\d+)?", e.op), "a constructor's operation is new or new__SWIG_<n>")
        need(e.result == "own", "a constructor returns own:<type>")
        need(e.guard != "-", "a constructor allocates: it needs a guard")
    elif e.form == "delete":
        need(e.op == "delete" and e.result == "void" and not e.params, "a destructor is 'delete', void, no parameters")
    elif e.op.startswith("new") or e.op == "delete":
        raise TableError(f"{where}: operation '{e.op}' needs the form of a constructor or destructor")
    if e.form == "get":
        need(e.op.endswith("_get") and not e.params, "a member read is <member>_get without parameters")
    if e.form == "set":
        need(e.op.endswith("_set") and len(e.params) == 1 and e.result == "void",
             "a member write is <member>_set with one parameter and no result")
    if e.form == "const":
        need(e.op.endswith("_get") and not e.params, "a constant is <NAME>_get without parameters")
        need(e.cls != "-" or e.call, "a constant outside any class names its C++ constant in the call")
    if e.form == "upcast":
        need(e.op == "SWIGUpcast" and e.result == "ptr" and not e.params,
             "an upcast is SWIGUpcast returning ptr:<base> without parameters")
    if e.cls == "-":
        need(e.form in ("static", "const"), "only static operations and constants stand outside a class")
    elif e.cls not in types:
        raise TableError(f"{where}: unknown class '{e.cls}'")
    copies = [p.name for p in e.params if p.kind in ("str", "wstr", "val")]
    if e.guard == "-" and (copies or e.result == "copy"):
        raise TableError(f"{where}: copying {', '.join(copies) or 'the result'} can fail: it needs a guard")


def default_call(e, types):
    if e.form == "new":
        return f"new {types[e.result_type].cpp}({', '.join(p.name for p in e.params)})"
    if e.form == "delete":
        return "delete self"
    if e.form == "get":
        return "self->" + e.op[:-4]
    if e.form == "set":
        return f"self->{e.op[:-4]} = {e.params[0].name}"
    if e.form == "const":
        return types[e.cls].cpp + "::" + e.op[:-4]
    if e.form == "upcast":
        return "self"
    return None


def parse_constant_value(text, where):
    """(kind, value) of a constant's value field: ("str", the text) or (number kind, the int)."""
    if text.startswith('"'):
        if len(text) < 2 or not text.endswith('"'):
            raise TableError(f"{where}: a text value ends with a double quote")
        value, i, inner = [], 0, text[1:-1]
        while i < len(inner):
            c = inner[i]
            if c == "\\":
                if i + 1 == len(inner) or inner[i + 1] not in CONSTANT_ESCAPES:
                    raise TableError(f"{where}: unknown escape in '{text}' (\\n \\t \\\" \\\\ only)")
                value.append(CONSTANT_ESCAPES[inner[i + 1]])
                i += 2
                continue
            if c == '"':
                raise TableError(f"{where}: a double quote inside a text is written \\\"")
            if not " " <= c <= "~":
                raise TableError(f"{where}: a text value holds printable ASCII only (escapes for the rest)")
            value.append(c)
            i += 1
        return "str", "".join(value)
    words = text.split()
    if len(words) != 2 or words[0] not in CONSTANT_NUMBERS or not re.fullmatch(r"-?[0-9]+", words[1]):
        raise TableError(f"{where}: a value is a \"text\" or '<i32|u32|i64|u64> <decimal>', not '{text}'")
    _, lowest, highest = CONSTANT_NUMBERS[words[0]]
    number = int(words[1])
    if not lowest <= number <= highest:
        raise TableError(f"{where}: {number} is outside the range of {words[0]}")
    return words[0], number


def cpp_constant(kind, value):
    """The C++ expression of a constant's value."""
    if kind == "str":
        return c_string(value)
    cpp = CONSTANT_NUMBERS[kind][0]
    if value < 0:   # written as a difference, so that the literal itself is never out of range
        return f"{cpp}{{-{-value - 1}}} - 1"
    return f"{cpp}{{{value}u}}" if kind.startswith("u") else f"{cpp}{{{value}}}"


def parse_constants(path, table):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        where = f"{path}:{number}"
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        keyword = text.split("|", 1)[0].strip()
        if keyword == "class":
            fields = [x.strip() for x in text.split("|")]
            if len(fields) != 4 or not all(fields):
                raise TableError(f"{where}: class | <class or -> | <C++ name> | <generated, none or header>")
            _, name, cpp, source = fields
            if name != "-" and not re.fullmatch(IDENTIFIER, name):
                raise TableError(f"{where}: bad class name '{name}'")
            if not re.fullmatch(IDENTIFIER + r"(::" + IDENTIFIER + r")*", cpp):
                raise TableError(f"{where}: bad C++ name '{cpp}'")
            if name in table.constants:
                raise TableError(f"{where}: class '{name}' declared twice")
            table.constants[name] = ConstantClass(name, cpp, source, where)
            continue
        fields = [x.strip() for x in text.split("|", 2)]
        if len(fields) != 3:
            raise TableError(f"{where}: a constant has three fields: class | member | value")
        cls, member, value = fields
        if cls not in table.constants:
            raise TableError(f"{where}: class '{cls}' has no class line above it")
        if not re.fullmatch(IDENTIFIER, member):
            raise TableError(f"{where}: bad member name '{member}'")
        owner = table.constants[cls]
        if any(m == member for m, _, _ in owner.members):
            raise TableError(f"{where}: {cls} has a member {member} already")
        kind, parsed = parse_constant_value(value, where)
        owner.members.append((member, kind, parsed))
        call = cpp_constant(kind, parsed) if owner.source == "none" else f"{owner.cpp}::{member}"
        e = Export(where, cls, member + "_get", "const", kind, None, [], "-", call)
        e.name = export_name(cls, e.op)
        table.exports.append(e)
    for owner in table.constants.values():
        if not owner.members:
            raise TableError(f"{owner.where}: class '{owner.name}' has no constants")
        if owner.source not in ("generated", "none") and owner.source not in table.includes:
            table.includes.append(owner.source)
        declared = table.types.get(owner.name)
        if declared and declared.cpp != owner.cpp:
            raise TableError(f"{owner.where}: '{owner.name}' is {owner.cpp} here but {declared.cpp} on its type line")


def parse_table(path):
    table = Table(source=os.path.basename(path))
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    constants = None
    for number, raw in enumerate(lines, 1):
        where = f"{path}:{number}"
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        fields = [x.strip() for x in text.split("|", 6)]
        keyword = fields[0]
        if keyword == "include":
            if len(fields) != 2 or not fields[1]:
                raise TableError(f"{where}: include | <header>")
            table.includes.append(fields[1])
        elif keyword == "constants":
            if len(fields) != 2 or not fields[1] or constants:
                raise TableError(f"{where}: one line constants | <constants table>")
            constants = os.path.join(os.path.dirname(path), fields[1])
        elif keyword == "type":
            if len(fields) != 4 or not all(fields):
                raise TableError(f"{where}: type | <name> | <C++ type> | <declared name or ->")
            if fields[1] in table.types:
                raise TableError(f"{where}: type '{fields[1]}' declared twice")
            table.types[fields[1]] = Type(fields[1], fields[2], None if fields[3] == "-" else fields[3])
        elif keyword == "callback":
            if len(fields) != 4 or fields[2] not in CALLBACK_KINDS and fields[2] != "void":
                raise TableError(f"{where}: callback | <name> | <result> | <parameters>")
            params = []
            for item in ([] if fields[3] == "-" else fields[3].split(",")):
                words = item.split()
                if len(words) != 2 or words[0] not in CALLBACK_KINDS:
                    raise TableError(f"{where}: callback parameter '{item.strip()}' is not 'kind name'")
                params.append((CALLBACK_KINDS[words[0]], words[1]))
            table.callbacks[fields[1]] = (CALLBACK_KINDS.get(fields[2], "void"), params)
        elif keyword == "director":
            if len(fields) != 3 or not fields[1] or not fields[2]:
                raise TableError(f"{where}: director | <class> | <statement before destruction or ->")
            if fields[1] not in table.types:
                raise TableError(f"{where}: unknown class '{fields[1]}'")
            if fields[1] in table.directors:
                raise TableError(f"{where}: class '{fields[1]}' has a director already")
            table.directors[fields[1]] = Director(where, fields[1], "" if fields[2] == "-" else fields[2])
        elif keyword == "slot":
            parse_slot(fields, where, table)
        else:
            if len(fields) != 7:
                raise TableError(f"{where}: an export has seven fields: "
                                 "class | op | form | result | parameters | guard | call")
            cls, op, form, result, params, guard, call = fields
            if form not in FORMS:
                raise TableError(f"{where}: unknown form '{form}'")
            if guard not in GUARDS:
                raise TableError(f"{where}: unknown guard '{guard}'")
            kind, result_type = split_kind(result)
            if kind in RESULT_HANDLES:
                if result_type not in table.types:
                    raise TableError(f"{where}: unknown result type '{result_type}'")
            elif kind not in SCALARS and kind not in ("void", "str") or result_type:
                raise TableError(f"{where}: unknown result kind '{result}'")
            e = Export(where, cls, op, form, kind, result_type,
                       parse_params(params, where, table.types, table.callbacks), guard, call)
            check_form(e, where, table.types)
            e.name = export_name(cls, op)
            e.call = call or default_call(e, table.types)
            if not e.call:
                raise TableError(f"{where}: a {form} needs its call")
            e.uses_self = form in SELF_FORMS and re.search(r"\bself\b", e.call) is not None
            for p in e.params:
                if not re.search(r"\b" + p.name + r"\b", e.call):
                    raise TableError(f"{where}: the call does not use parameter '{p.name}'")
            table.exports.append(e)
    if constants:
        table.constants_source = os.path.basename(constants)
        parse_constants(constants, table)
    for d in table.directors.values():
        add_director_connect(d, table)
    return table


SLOT_RESULTS = {"void": ("void", "void"), "bool": ("bool", "int32_t"), "str": ("std::string", "const char*")}


def parse_slot(fields, where, table):
    """slot | <class> | <op> | <result> | <params> | <pure or base>: one virtual operation of a
    director's class, in connect order."""
    if len(fields) != 6:
        raise TableError(f"{where}: slot | <class> | <operation> | <result> | <parameters> | <pure or base>")
    _, cls, op, result, params, mode = fields
    if cls not in table.directors:
        raise TableError(f"{where}: slot of '{cls}' without a director line above it")
    d = table.directors[cls]
    if not re.fullmatch(IDENTIFIER, op) or any(x.op == op for x in d.slots):
        raise TableError(f"{where}: bad or repeated operation '{op}'")
    if result not in SLOT_RESULTS:
        raise TableError(f"{where}: a slot's result is void, bool or str, not '{result}'")
    if mode not in ("pure", "base"):
        raise TableError(f"{where}: a slot is pure or base, not '{mode}'")
    parsed = []
    for item in ([] if params == "-" else params.split(",")):
        words = item.split()
        kind, type_name = split_kind(words[0]) if words else ("", None)
        if len(words) != 2 or kind not in ("cref", "val", "enum") or not type_name:
            raise TableError(f"{where}: slot parameter '{item.strip()}' is not cref:<type>, val:<type> or enum:<C++ type> with a name")
        if kind != "enum" and type_name not in table.types:
            raise TableError(f"{where}: unknown type '{type_name}'")
        if not re.fullmatch(IDENTIFIER, words[1]) or words[1] in ("callback", "text"):
            raise TableError(f"{where}: bad parameter name '{words[1]}'")
        cpp = type_name if kind == "enum" else table.types[type_name].cpp
        parsed.append((kind, cpp, words[1]))
    if len({n for _, _, n in parsed}) != len(parsed):
        raise TableError(f"{where}: two parameters share a name")
    d.slots.append(Slot(where, op, result, parsed, mode == "pure"))


def add_director_connect(d, table):
    """The director's callback types and its export director_connect, taking them in slot order."""
    if not d.slots:
        raise TableError(f"{d.where}: director of '{d.cls}' without slots")
    params = []
    for slot in d.slots:
        name = d.callback_name(slot)
        table.callbacks[name] = (SLOT_RESULTS[slot.result][1],
                                 [("int32_t" if kind == "enum" else "void*", n) for kind, _, n in slot.params])
        params.append(Param("fn", slot.op, name))
    call = f"userlib::connectDirector<{d.variant}>(self, {', '.join(p.name for p in params)})"
    e = Export(d.where, d.cls, "director_connect", "method", "void", None, params, "-", call)
    e.name = export_name(d.cls, e.op)
    e.uses_self = True
    table.exports.append(e)


def director_text(d, table):
    """The callback-capable variant of one class: one callback per slot, routed to when connected."""
    base = table.types[d.cls].cpp
    v = d.variant
    out = [f"// {d.cls} with the user interface's callbacks.",
           f"class {v} final : public {base}, public Swig::Director {{",
           " public:",
           f"  {v}() {{ userlib::registerDirector(static_cast<{base}*>(this), typeid({v})); }}",
           f"  ~{v}() override {{"]
    if d.prelude:
        out.append(f"    {d.prelude};")
    out += [f"    userlib::unregisterDirector(static_cast<{base}*>(this));", "  }"]
    connect = ", ".join(f"{d.callback_name(x)} {x.op}" for x in d.slots)
    out.append(f"  void swigConnect({connect}) noexcept {{")
    out += [f"    {x.op}_.store({x.op}, std::memory_order_release);" for x in d.slots]
    out.append("  }")
    for slot in d.slots:
        cpp_result = SLOT_RESULTS[slot.result][0]
        decl = ", ".join((f"const {t}& {n}" if k == "cref" else f"{t} {n}") for k, t, n in slot.params)
        names = ", ".join(n for _, _, n in slot.params)
        args = ", ".join({"cref": f"const_cast<void*>(static_cast<const void*>(&{n}))",
                          "val": f"static_cast<void*>(&{n})",
                          "enum": f"static_cast<int32_t>({n})"}[k] for k, _, n in slot.params)
        out.append(f"  {cpp_result} {slot.op}({decl}) override {{")
        out.append(f"    const auto callback = {slot.op}_.load(std::memory_order_acquire);")
        if slot.pure:
            out.append(f'    if (callback == nullptr) throw Swig::DirectorPureVirtualException("{d.cls}::{slot.op}");')
        else:
            out.append(f"    if (callback == nullptr) return {base}::{slot.op}({names});")
        if slot.result == "void":
            out.append(f"    callback({args});")
        elif slot.result == "bool":
            out.append(f"    return callback({args}) != 0;")
        else:
            out += [f"    const char* const text = callback({args});",
                    "    if (text == nullptr) {",
                    '      userlib::reportNullArgument("null string");',
                    "      return std::string();",
                    "    }",
                    "    return std::string(text);"]
        out.append("  }")
        if not slot.pure:
            out.append(f"  // The class's own {slot.op}, for the SwigExplicit exports.")
            out.append(f"  {cpp_result} swigBase_{slot.op}({decl}) {{ return {base}::{slot.op}({names}); }}")
    out.append("")
    out.append(" private:")
    out += [f"  std::atomic<{d.callback_name(x)}> {x.op}_{{nullptr}};" for x in d.slots]
    out.append("};")
    return "\n".join(out)


def check_names(table, table_path, names_path):
    with open(names_path, encoding="utf-8") as f:
        allowed = {x.strip() for x in f if x.strip() and not x.startswith("#")}
    seen = {}
    for e in table.exports:
        if e.name in seen:
            first = seen[e.name]
            file, _, line = first.rpartition(":")
            same = file == e.where.rpartition(":")[0]
            raise TableError(f"{e.where}: {e.name} is already exported by {'line ' + line if same else first}")
        # The join adds the one underscore between class and operation: an operation that brings its
        # own gives a name no caller written from the interface's names binds to.
        if "____" in e.name:
            raise TableError(f"{e.where}: {e.name} holds four underscores in a row")
        if e.name not in allowed:
            raise TableError(f"{e.where}: {e.name} is not one of the library's export names")
        seen[e.name] = e.where


def c_result(e):
    if e.result == "void":
        return "void"
    if e.result in SCALARS:
        return SCALARS[e.result]
    return "void*"   # text (the user interface's string) and handles


def c_param(p, table):
    if p.kind == "str":
        return "const char*"
    if p.kind == "wstr":
        return "const char16_t*"
    if p.kind in HANDLE_KINDS:
        return "void*"
    if p.kind == "fn":
        return p.type
    return SCALARS[p.kind]


def c_params(e, table, names):
    """The C parameter list; names(p) gives each parameter's name (None: unnamed)."""
    items = []
    if e.form in SELF_FORMS:
        items.append(("void*", names(None)))
    items += [(c_param(p, table), names(p)) for p in e.params]
    if not items:
        return "void"
    return ", ".join(t + (" " + n if n else "") for t, n in items)


def ownership(e, table, names):
    """What the header says about a wrapper's result and null texts."""
    notes = []
    if e.result in ("own", "copy"):
        delete = "CSharp_delete_" + e.result_type
        notes.append(f"new {e.result_type}, freed with {delete}" if delete in names
                     else f"new {e.result_type}, owned by the caller: no export frees it")
    elif e.op == "director_connect" and e.cls in table.directors:
        notes.append(f"a handle not made by CSharp_new_{e.cls}: nothing stored")
    elif e.form == "upcast":
        notes.append(f"self unchanged, viewed as {e.result_type}")
    elif e.result == "ref" and re.fullmatch(r"\*self(\s*=.*)?", e.call):
        notes.append("self: the same handle")
    elif e.result in ("ref", "ptr"):
        notes.append(f"borrowed {e.result_type}, owned by the library")
    elif e.result == "str":
        notes.append("the string callback's result")
    for p in e.params:
        if p.null_text(table.types):
            notes.append(f"null {p.name}: {c_string(p.null_text(table.types))}")
    return "; ".join(notes)


def neutral(e):
    return {"void": "return;"}.get(e.result, "return 0;" if e.result in SCALARS else "return nullptr;")


def result_statement(e, table):
    call = e.call
    if e.result == "void":
        return [f"{call};"]
    if e.result == "bool":
        return [f"return ({call}) ? 1 : 0;"]
    if e.result in SCALARS:
        return [f"return static_cast<{SCALARS[e.result]}>({call});"]
    if e.result == "str":
        return [f"return userlib::toUiString({call});"]
    cpp = table.types[e.result_type].cpp
    if e.result == "copy":
        return [f"return new {cpp}({call});"]
    return [f"return userlib::handleOf<{cpp}>({call});"]


def wrapper(e, table):
    def arg_name(p):
        if p is None:
            return "self_handle" if e.uses_self or e.form == "set" else None
        if p.kind in LOCALS:
            return "arg_" + p.name
        return p.name
    body = []
    if e.form == "set":
        body += ["if (self_handle == nullptr) {", "  return;", "}"]
    for p in e.params:
        text = p.null_text(table.types)
        if text:
            body += [f"if (arg_{p.name} == nullptr) {{",
                     f"  userlib::reportNullArgument({c_string(text)});", f"  {neutral(e)}", "}"]
    if e.uses_self:
        body.append(f"auto* const self = static_cast<{table.types[e.cls].cpp}*>(self_handle);")
    copies = []   # conversions that may throw go inside the guard
    for p in e.params:
        if p.kind in LOCALS:
            local, may_throw = LOCALS[p.kind]
            cpp = table.types[p.type].cpp if p.type else None
            (copies if may_throw else body).append(local.format(n=p.name, t=cpp))
    run = copies + result_statement(e, table)
    if e.guard == "-":
        body += run
    else:
        body.append("try {")
        body += ["  " + x for x in run]
        if e.guard == "container":
            body += ["} catch (const std::out_of_range& error) {",
                     "  userlib::reportContainerOutOfRange(error);",
                     "} catch (const std::invalid_argument& error) {",
                     "  userlib::reportContainerInvalidArgument(error);"]
        body += ["} catch (const std::exception& error) {", "  userlib::reportException(error);", "}"]
        if e.result != "void":
            body.append(neutral(e))
    head = f"{c_result(e)} {e.name}({c_params(e, table, arg_name)}) TESSARIN_UI_NOEXCEPT {{"
    return "\n".join([head] + ["  " + x for x in body] + ["}"])


def generated_note(table):
    sources = table.source + (" and " + table.constants_source if table.constants_source else "")
    return f"Generated by gen_exports.py from {sources}: do not edit."


def prototype(head, params):
    line = f"TESSARIN_UI_EXPORT {head}({', '.join(params)}) TESSARIN_UI_NOEXCEPT;"
    if len(line) <= 110:
        return line
    return f"TESSARIN_UI_EXPORT {head}(\n    " + ",\n    ".join(params) + ") TESSARIN_UI_NOEXCEPT;"


def header_text(table):
    out = [f"/* userlib_abi.h: the exported functions of libTessarinUserLib.so. {generated_note(table)}",
           "",
           "   Every function has C linkage. Handles are the addresses of library objects; text is",
           "   NUL-terminated UTF-8, wide text NUL-terminated UTF-16; booleans are int32_t (in: non-zero",
           "   is true; out: 1 or 0). A failure makes exactly one call of a registered exception callback",
           "   and the function then returns its neutral result (nothing, 0, false or a null handle); a",
           "   callback that was never registered is skipped. A text result is what the string callback",
           "   returned for the text's bytes, which it may read only during that call. \"new X\" results",
           "   belong to the caller; \"borrowed\" ones to the library. */",
           "#ifndef TESSARIN_USERLIB_ABI_H",
           "#define TESSARIN_USERLIB_ABI_H",
           "",
           "#include <stdint.h>",
           "",
           "#ifdef __cplusplus",
           "#define TESSARIN_UI_NOEXCEPT noexcept",
           "extern \"C\" {",
           "#else",
           "#include <uchar.h>",
           "#define TESSARIN_UI_NOEXCEPT",
           "#endif",
           "#if defined(__GNUC__)",
           "#define TESSARIN_UI_EXPORT __attribute__((visibility(\"default\")))",
           "#else",
           "#define TESSARIN_UI_EXPORT",
           "#endif",
           "",
           "/* The user interface's callbacks. The exception callbacks must return normally; the user",
           "   interface raises its exception once the export has returned. */",
           "typedef void (*TessarinUiExceptionCallback)(const char* message);",
           "typedef void (*TessarinUiArgumentExceptionCallback)(const char* message, const char* parameterName);",
           "typedef void* (*TessarinUiStringCallback)(const char* text);",
           "typedef void* (*TessarinUiWStringCallback)(const char16_t* text);"]
    director_callbacks = {d.callback_name(x) for d in table.directors.values() for x in d.slots}
    for name, (result, params) in table.callbacks.items():
        if name in director_callbacks:
            continue
        listed = ", ".join(f"{t} {n}" for t, n in params) or "void"
        out.append(f"typedef {result} (*{name})({listed});")
    if table.directors:
        out += ["", "/* The callbacks of the classes the user interface implements, one per virtual operation, stored",
                "   by CSharp_<Class>_director_connect in this order (null: the class's own behaviour, or for a",
                "   pure operation an Application report). Handles a callback gets are borrowed until it returns;",
                "   an argument passed by value is the library's own copy. A bool result counts as true when not",
                "   0; a text result is copied at once and never freed (null: an ArgumentNull \"null string\"",
                "   report and the empty text). */"]
        for name in sorted(director_callbacks, key=list(table.callbacks).index):
            result, params = table.callbacks[name]
            listed = ", ".join(f"{t} {n}" for t, n in params) or "void"
            out.append(f"typedef {result} (*{name})({listed});")
    out += ["", "/* Registration: each replaces what was registered before. The wide-string callback is",
            "   accepted and not kept: no function returns wide text. */"]
    for name, kind, params in REGISTRATIONS:
        out.append(prototype(f"void {name}", [kind + " " + p for p in params]))
    names = {e.name for e in table.exports}
    for e in table.exports:
        out.append("")
        note = ownership(e, table, names)
        if note:
            out.append(f"/* {note} */")
        out.append(prototype(f"{c_result(e)} {e.name}",
                             c_params(e, table, lambda p: "self" if p is None else p.name).split(", ")))
    out += ["", "#ifdef __cplusplus", "}", "#endif", "", "#endif", ""]
    return "\n".join(out)


def wrappers_text(table):
    system = ["<exception>", "<stdexcept>", "<string>"] + [x for x in table.includes if x.startswith("<")]
    own = ["userlib/exports/ExportFrame.h"] + [x for x in table.includes if not x.startswith("<")]
    if table.directors:
        system += ["<atomic>", "<cstdint>", "<typeinfo>"]
        own += ["userlib/exports/DirectorRegistry.h", "userlib/exports/SwigDirector.h"]
    out = [f"// {generated_note(table)}", "", '#include "userlib_abi.h"', '#include "userlib_key_tables.h"', ""]
    out += [f"#include {x}" for x in dict.fromkeys(system)] + [""]
    out += [f'#include "{x}"' for x in dict.fromkeys(own)]
    for d in table.directors.values():
        out += ["", director_text(d, table)]
    out += ["", 'extern "C" {']
    for e in table.exports:
        out += ["", wrapper(e, table)]
    out += ["", '}  // extern "C"', ""]
    return "\n".join(out)


def key_tables_text(table):
    source = table.constants_source or table.source
    out = ["#pragma once",
           f"// userlib_key_tables.h: the user library's classes of constants. Generated by gen_exports.py from",
           f"// {source}: do not edit; the values are changed in that table.",
           "//",
           "// Each class holds static constants only (an object of it holds nothing), each a compile-time",
           "// constant: fixed before any code of the library runs. Every one is also exported to the user",
           "// interface through its getter. Equal values of different members stay separate constants.",
           "",
           "#include <cstdint>"]
    blocks = []   # (namespace, lines), one per class; neighbours in one namespace share its braces
    for owner in table.constants.values():
        if owner.source != "generated":
            continue
        if owner.name == "-":
            space, body, lead = owner.cpp, [], "inline constexpr"
        else:
            space, _, cls = owner.cpp.rpartition("::")
            body, lead = [f"class {cls} {{", " public:"], "  static constexpr"
        for member, kind, value in owner.members:
            cpp = "const char*" if kind == "str" else CONSTANT_NUMBERS[kind][0]
            body.append(f"{lead} {cpp} {member} = {cpp_constant(kind, value)};")
        if owner.name != "-":
            body.append("};")
        blocks.append((space, body))
    for i, (space, body) in enumerate(blocks):
        opens = space and (i == 0 or blocks[i - 1][0] != space)
        closes = space and (i + 1 == len(blocks) or blocks[i + 1][0] != space)
        out += [""] + ([f"namespace {space} {{", ""] if opens else []) + body
        out += ["", f"}}  // namespace {space}"] if closes else []
    return "\n".join(out) + "\n"


def version_script_text(table):
    names = [r[0] for r in REGISTRATIONS] + [e.name for e in table.exports]
    return "\n".join([f"/* {generated_note(table)} */", "{", "  global:"] + [f"    {n};" for n in names]
                     + ["  local: *;", "};", ""])


def null_cases_text(table):
    """One case per nullable argument, and one with all of them null where a wrapper has several:
    {export, argument, expected text, caller}. The caller passes kLiveHandle, "" or 0 for every other
    argument (none of them is touched once a null argument is reported) and returns the result as a
    number."""
    out = [f"// {generated_note(table)}"]
    for e in table.exports:
        nullable = [p for p in e.params if p.null_text(table.types)]
        cases = [(p.name, [p], p) for p in nullable]
        if len(nullable) > 1:
            cases.append(("all", nullable, nullable[0]))
        for label, nulls, first in cases:
            args = ["kLiveHandle"] if e.form in SELF_FORMS else []
            for p in e.params:
                if p in nulls or p.kind in ("ptr", "fn"):
                    args.append("nullptr")
                elif p.kind in CLASS_PARAMS:
                    args.append("kLiveHandle")
                else:
                    args.append({"str": '""', "wstr": 'u""'}.get(p.kind, "0"))
            call = f"reinterpret_cast<decltype(&{e.name})>(f)({', '.join(args)})"
            if e.result == "void":
                value = f"{call}; return 0;"
            elif e.result in SCALARS:
                value = f"return static_cast<std::uint64_t>({call});"
            else:
                value = f"return reinterpret_cast<std::uintptr_t>({call});"
            out.append(f'{{"{e.name}", "{label}", {c_string(first.null_text(table.types))}, '
                       f'[](void* f) -> std::uint64_t {{ {value} }}}},')
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def generate(table_path, names_path, out_dir):
    table = parse_table(table_path)
    check_names(table, table_path, names_path)
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "userlib_abi.h"), header_text(table))
    write_if_changed(os.path.join(out_dir, "userlib_exports.cpp"), wrappers_text(table))
    write_if_changed(os.path.join(out_dir, "userlib_key_tables.h"), key_tables_text(table))
    write_if_changed(os.path.join(out_dir, "userlib.map"), version_script_text(table))
    write_if_changed(os.path.join(out_dir, "userlib_null_cases.inc"), null_cases_text(table))


def main(argv):
    if len(argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        generate(argv[1], argv[2], argv[3])
    except TableError as error:
        print(f"gen_exports: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
