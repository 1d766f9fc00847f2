"""The export generator refuses every row that would make a wrong wrapper or constant, naming its
line, and leaves unchanged outputs untouched. (What the generated wrappers do is tested by compiling them:
tests/userlib/static/ for every kind, tests/userlib/abi/ for the library's own rows.)"""

import importlib.util
import os
import tempfile
import time
import unittest

GENERATOR = os.environ.get("TESSARIN_USERLIB_GENERATOR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "userlib", "exports", "gen_exports.py"))
spec = importlib.util.spec_from_file_location("gen_exports", GENERATOR)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

PROLOGUE = """\
type | Thing | ns::Thing | Thing
type | Place | ns::Place | -
callback | Hook | void | i32 value
Thing | size | method | u32 | - | - | self->size()
"""
NAMES = ["CSharp_Thing_size", "CSharp_Thing_op", "CSharp_Thing____eq__", "CSharp_new_Thing", "CSharp_Thing_member_set", "CSharp_X_get"]

REFUSED = [
    ("Thing | op | function | void | - | - | f()", "unknown form 'function'"),
    ("Thing | op | method | void | - | always | f()", "unknown guard 'always'"),
    ("Thing | op | method | void | int x | - | f(x)", "unknown parameter kind 'int'"),
    ("Thing | op | method | void | cref:Nope x | std | f(x)", "unknown type 'Nope'"),
    ("Thing | op | method | void | cref:Place x | std | f(x)", "no declared name for its null texts"),
    ("Thing | op | method | void | fn:Nope x | - | f(x)", "unknown callback type 'Nope'"),
    ("Thing | op | method | void | i32 x, i32 x | - | f(x)", "two parameters share a name"),
    ("Thing | op | method | void | i32 self | - | f(self)", "bad parameter name 'self'"),
    ("Thing | op | method | void | i32 x, i32 y | - | f(x)", "does not use parameter 'y'"),
    ("Thing | op | method | void | str text | - | f(text)", "copying text can fail: it needs a guard"),
    ("Thing | op | method | copy:Thing | - | - | *self", "copying the result can fail"),
    ("Thing | op | method | nothing | - | - | f()", "unknown result kind 'nothing'"),
    ("Thing | new | new | ptr:Thing | - | std |", "a constructor returns own:<type>"),
    ("Thing | new | new | own:Thing | - | - |", "a constructor allocates: it needs a guard"),
    ("Thing | new | method | own:Thing | - | std | f()", "needs the form of a constructor or destructor"),
    ("Thing | member_set | set | void | i32 a, i32 b | - | f(a, b)", "one parameter and no result"),
    ("Thing | member | get | i32 | - | - |", "a member read is <member>_get"),
    ("- | X_get | const | str | - | - |", "names its C++ constant in the call"),
    ("- | op | method | void | - | - | f()", "only static operations and constants stand outside a class"),
    ("Other | op | method | void | - | - | f()", "unknown class 'Other'"),
    ("Thing | op | method | void | - | - |", "a method needs its call"),
    ("Thing | op | method | void | - | -", "an export has seven fields"),
    ("Thing | unlisted | method | void | - | - | f()", "CSharp_Thing_unlisted is not one of the library's export names"),
    ("Thing | size | method | u32 | - | - | self->size()", "CSharp_Thing_size is already exported by line 4"),
    ("Thing | ___eq__ | method | bool | cref:Thing other | - | *self == other",
     "CSharp_Thing____eq__ holds four underscores in a row"),
]

# Directors: a director line for Thing (line 5), then the rows under test from line 6 on. Each case is
# (those rows, line of the refusal, message).
DIRECTOR_REFUSED = [
    ("", 5, "director of 'Thing' without slots"),
    ("slot | Thing | op | void | - | maybe", 6, "a slot is pure or base"),
    ("slot | Thing | op | number | - | pure", 6, "a slot's result is void, bool or str"),
    ("slot | Thing | op | void | i32 x | pure", 6, "is not cref:<type>, val:<type> or enum:<C++ type>"),
    ("slot | Thing | op | void | cref:Nope x | pure", 6, "unknown type 'Nope'"),
    ("slot | Thing | op | void | cref:Thing x, val:Thing x | pure", 6, "two parameters share a name"),
    ("slot | Thing | op | void | - | pure\nslot | Thing | op | void | - | base", 7, "bad or repeated operation 'op'"),
    ("slot | Other | op | void | - | pure", 6, "slot of 'Other' without a director line above it"),
    ("slot | Thing | op | void | - | pure\ndirector | Thing | -", 7, "class 'Thing' has a director already"),
    ("slot | Thing | op | void | - | pure\ndirector | Nope | -", 7, "unknown class 'Nope'"),
    ("slot | Thing | op | void | - | base | extra", 6, "slot | <class> | <operation>"),
]

# Constants: the export table names the constants table, in which the rows under test follow one
# class line. Each case is (those rows, message).
CONSTANTS_PROLOGUE = "class | K | ns::K | generated\n"
CONSTANT_NAMES = ["CSharp_K_A_get", "CSharp_Thing_X_get"]
CONSTANTS_REFUSED = [
    ('K | A | "raw\ttab"', "printable ASCII only"),
    ('K | A | "caf\u00e9"', "printable ASCII only"),
    ('K | A | "a\\qb"', "unknown escape"),
    ('K | A | "a\\"', "unknown escape"),
    ('K | A | "a"b"', "a double quote inside a text"),
    ('K | A | "open', "ends with a double quote"),
    ("K | A | 12", "a value is a \"text\" or"),
    ("K | A | i8 1", "a value is a \"text\" or"),
    ("K | A | i32 1.5", "a value is a \"text\" or"),
    ("K | A | i32 2147483648", "outside the range of i32"),
    ("K | A | u64 -1", "outside the range of u64"),
    ('K | A', "three fields"),
    ('Q | A | "x"', "class 'Q' has no class line above it"),
    ('K | bad-name | "x"', "bad member name"),
    ('K | Z | "x"', "CSharp_K_Z_get is not one of the library's export names"),
    ('K | A | "x"\nK | A | "y"', "K has a member A already"),
    ('K | A | "x"\nclass | K | ns::K | none', "class 'K' declared twice"),
    ('K | A | "x"\nclass | L | ns::L | none', "class 'L' has no constants"),
    ('K | A | "x"\nclass | L | ns L | none', "bad C++ name 'ns L'"),
    ('K | A | "x"\nclass | Thing | other::Thing | none\nThing | X | "x"', "is other::Thing here but ns::Thing"),
]


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.names = self.write("names.txt", "# names\n" + "\n".join(NAMES) + "\n")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        path = os.path.join(self.folder.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_refused_rows_name_their_line(self):
        for row, message in REFUSED:
            with self.subTest(row=row):
                table = self.write("table.txt", PROLOGUE + row + "\n")
                with self.assertRaises(gen.TableError) as caught:
                    gen.generate(table, self.names, os.path.join(self.folder.name, "out"))
                self.assertIn("table.txt:5:", str(caught.exception))
                self.assertIn(message, str(caught.exception))

    def test_refused_directors_name_their_line(self):
        self.names = self.write("names.txt", "\n".join(NAMES + ["CSharp_Thing_director_connect"]) + "\n")
        for rows, line, message in DIRECTOR_REFUSED:
            with self.subTest(rows=rows):
                table = self.write("table.txt", PROLOGUE + "director | Thing | -\n" + rows + "\n")
                with self.assertRaises(gen.TableError) as caught:
                    gen.generate(table, self.names, os.path.join(self.folder.name, "out"))
                self.assertIn(f"table.txt:{line}:", str(caught.exception))
                self.assertIn(message, str(caught.exception))

    def test_a_director_connects_its_slots_in_order(self):
        self.names = self.write("names.txt", "\n".join(NAMES + ["CSharp_Thing_director_connect"]) + "\n")
        table = self.write("table.txt", PROLOGUE + "director | Thing | -\n"
                           "slot | Thing | first | str | cref:Thing other, enum:ns::Kind kind | base\n"
                           "slot | Thing | second | bool | val:Thing copy | pure\n")
        out = os.path.join(self.folder.name, "out")
        gen.generate(table, self.names, out)
        with open(os.path.join(out, "userlib_abi.h"), encoding="utf-8") as f:
            header = f.read()
        self.assertIn("typedef const char* (*TessarinUiThing_firstCallback)(void* other, int32_t kind);", header)
        self.assertIn("typedef int32_t (*TessarinUiThing_secondCallback)(void* copy);", header)
        self.assertRegex(header, r"CSharp_Thing_director_connect\(\s*void\* self,\s*TessarinUiThing_firstCallback first,"
                                 r"\s*TessarinUiThing_secondCallback second\)")
        with open(os.path.join(out, "userlib_exports.cpp"), encoding="utf-8") as f:
            wrappers = f.read()
        self.assertIn("class SwigDirector_Thing final : public ns::Thing, public Swig::Director", wrappers)
        self.assertIn('throw Swig::DirectorPureVirtualException("Thing::second")', wrappers)
        self.assertIn("if (callback == nullptr) return ns::Thing::first(other, kind);", wrappers)

    def test_refused_constants_name_their_line(self):
        self.names = self.write("names.txt", "\n".join(NAMES + CONSTANT_NAMES) + "\n")
        table = self.write("table.txt", "constants | consts.txt\n" + PROLOGUE)
        for rows, message in CONSTANTS_REFUSED:
            with self.subTest(rows=rows):
                self.write("consts.txt", CONSTANTS_PROLOGUE + rows + "\n")
                with self.assertRaises(gen.TableError) as caught:
                    gen.generate(table, self.names, os.path.join(self.folder.name, "out"))
                self.assertRegex(str(caught.exception), r"consts\.txt:\d+:")
                self.assertIn(message, str(caught.exception))

    def test_a_constant_getter_may_not_repeat_an_export_row(self):
        self.names = self.write("names.txt", "\n".join(NAMES + CONSTANT_NAMES) + "\n")
        table = self.write("table.txt", "constants | consts.txt\n" + PROLOGUE +
                           "Thing | X_get | const | i32 | - | - | 1\n")
        self.write("consts.txt", "class | Thing | ns::Thing | none\nThing | X | i32 1\n")
        with self.assertRaises(gen.TableError) as caught:
            gen.generate(table, self.names, os.path.join(self.folder.name, "out"))
        self.assertIn("consts.txt:2: CSharp_Thing_X_get is already exported by", str(caught.exception))
        self.assertIn("table.txt:6", str(caught.exception))

    def test_the_library_header_says_who_frees_what(self):
        folder = os.path.dirname(GENERATOR)
        out = os.path.join(self.folder.name, "library")
        gen.generate(os.path.join(folder, "export_table.txt"), os.path.join(folder, "export_names.txt"), out)
        with open(os.path.join(out, "userlib_abi.h"), encoding="utf-8") as f:
            header = f.read()
        for note, prototype in [
                ("new JsonValue, owned by the caller: no export frees it", "void* CSharp_message_to_json(void* self)"),
                ("new SessionMessage, freed with CSharp_delete_SessionMessage",
                 "void* CSharp_new_SessionMessage__SWIG_0(void)"),
                ("new FileSelectResult, freed with CSharp_delete_FileSelectResult",
                 "void* CSharp_DialogFactory_showDialog(void* self, uint32_t owner)"),
                ("borrowed StringVec, owned by the library", "void* CSharp_FileSelectResult_fileList_get(void* self)")]:
            with self.subTest(prototype=prototype):
                self.assertIn(f"/* {note} */\nTESSARIN_UI_EXPORT {prototype}", header)

    def test_unchanged_outputs_are_not_rewritten(self):
        table = self.write("table.txt", PROLOGUE)
        out = os.path.join(self.folder.name, "out")
        gen.generate(table, self.names, out)
        header = os.path.join(out, "userlib_abi.h")
        past = time.time() - 100
        os.utime(header, (past, past))
        gen.generate(table, self.names, out)
        self.assertEqual(os.path.getmtime(header), past)

        self.write("table.txt", PROLOGUE + "Thing | op | method | void | - | - | self->clear()\n")
        gen.generate(table, self.names, out)
        self.assertNotEqual(os.path.getmtime(header), past)
        with open(header, encoding="utf-8") as f:
            self.assertIn("void CSharp_Thing_op(void* self)", f.read())


if __name__ == "__main__":
    unittest.main()
