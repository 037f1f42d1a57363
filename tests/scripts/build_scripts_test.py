"""The build's own scripts: how scripts/test-batches groups sources into one compile, and
which sources scripts/check-threads finds able to reach an annotated lock."""
import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts"


def load(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), str(SCRIPTS / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class Sources(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def write(self, files):
        for name, text in files.items():
            (self.root / name).write_text(text)
        return [str(self.root / name) for name in files if name.endswith(".cc")]


class TestBatches(Sources):
    def batches(self, files):
        grouped = load("test-batches").batches(self.write(files), 8)
        return [[pathlib.Path(s).name for s in group] for group in grouped]

    def test_sources_share_a_compile_only_where_no_helper_can_meet_another(self):
        cases = [
            ("unrelated sources", {"a.cc": "int helper_a() { return 1; }\n", "b.cc": "int helper_b() { return 2; }\n"},
             [["a.cc", "b.cc"]]),
            ("one name declared twice", {"a.cc": "constexpr int kNow = 1;\n", "b.cc": "constexpr int kNow = 2;\n"},
             [["a.cc"], ["b.cc"]]),
            ("a declared name the other calls", {"a.cc": "int parse() { return 1; }\n",
                                                 "b.cc": "int use() { return parse(); }\n"},
             [["a.cc"], ["b.cc"]]),
            ("a declared name a header of the other names", {"a.cc": "struct Machine {};\n",
                                                             "m.h": "struct Machine;\n",
                                                             "b.cc": '#include "m.h"\nint b() { return 0; }\n'},
             [["a.cc"], ["b.cc"]]),
            ("a later source's helper named by a header both include",
             {"m.h": "int text_of(int);\n", "a.cc": '#include "m.h"\nint a() { return 0; }\n',
              "b.cc": '#include "m.h"\nint text_of(long) { return 1; }\n'},
             [["a.cc", "b.cc"]]),
            ("a later source's helper named by a header only the batch includes",
             {"m.h": "int text_of(int);\n", "a.cc": '#include "m.h"\nint a() { return 0; }\n',
              "b.cc": "int text_of(long) { return 1; }\n"},
             [["a.cc"], ["b.cc"]]),
            ("a later source's helper named in the batch's own text", {"a.cc": "int a() { return parse(1); }\n",
                                                                      "b.cc": "int parse(int) { return 1; }\n"},
             [["a.cc"], ["b.cc"]]),
            ("a helper named by a header a later source reads first", {"m.h": "int text_of(int);\n",
                                                                      "a.cc": "int text_of(long) { return 1; }\n",
                                                                      "b.cc": '#include "m.h"\nint b() { return 0; }\n'},
             [["a.cc"], ["b.cc"]]),
            ("the same alias twice", {"a.cc": "namespace fs = std::filesystem;\n",
                                      "b.cc": "namespace fs = std::filesystem;\n"},
             [["a.cc", "b.cc"]]),
            ("two headers' aliases of one name", {"x.h": "namespace lw {\nusing Run = int;\n}  // namespace lw\n",
                                                  "y.h": "namespace lw {\nusing Run = long;\n}  // namespace lw\n",
                                                  "a.cc": '#include "x.h"\nint a() { return 0; }\n',
                                                  "b.cc": '#include "y.h"\nint b() { return 0; }\n'},
             [["a.cc"], ["b.cc"]]),
            ("a source's alias and a header's type", {"clock.h": "namespace lw {\nclass Clock {};\n}  // namespace lw\n",
                                                      "a.cc": "namespace lw {\nnamespace {\nusing Clock = long;\n"
                                                              "}  // namespace\n}  // namespace lw\n",
                                                      "b.cc": '#include "clock.h"\nint b() { return 0; }\n'},
             [["a.cc"], ["b.cc"]]),
            ("an alias in a namespace of its own", {"clock.h": "namespace lw {\nclass Clock {};\n}  // namespace lw\n",
                                                    "op.h": "namespace lw::op {\nusing Clock = ::lw::Clock;\n"
                                                            "}  // namespace lw::op\n",
                                                    "a.cc": '#include "op.h"\nint a() { return 0; }\n',
                                                    "b.cc": '#include "clock.h"\nint b() { return 0; }\n'},
             [["a.cc", "b.cc"]]),
            ("a namespace and an alias of its name", {"a.cc": "namespace lw {\nnamespace {\nnamespace msg {\n"
                                                              "}  // namespace msg\n}  // namespace\n"
                                                              "}  // namespace lw\n",
                                                      "b.cc": "namespace lw {\nnamespace {\nnamespace msg = other;\n"
                                                              "}  // namespace\n}  // namespace lw\n"},
             [["a.cc"], ["b.cc"]]),
            ("a macro for later lines", {"a.cc": "#define LOUD 1\n", "b.cc": "int quiet() { return 0; }\n"},
             [["a.cc"], ["b.cc"]]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                for old in self.root.iterdir():
                    old.unlink()
                self.assertEqual(self.batches(files), expected)

    def test_a_batch_holds_at_most_its_size(self):
        files = {f"s{i}.cc": f"int helper_{i}() {{ return {i}; }}\n" for i in range(10)}
        self.assertEqual([len(group) for group in self.batches(files)], [8, 2])


class CheckThreadsAnnotations(Sources):
    def test_a_source_is_checked_when_anything_it_includes_reaches_an_annotation(self):
        self.write({
            "thread_annotations.h": "#define GUARDED_BY(x) LW_THREAD_ATTRIBUTE(guarded_by(x))\n",
            "locked.h": '#include "thread_annotations.h"\n',
            "uses_lock.cc": '#include "locked.h"\n',
            "plain.h": "#include <string>\n",
            "plain.cc": '#include "plain.h"\n',
            "library.cc": "#include <boost/thread/mutex.hpp>\n",
            "made_later.cc": '#include "generated_at_build_time.h"\n',
        })
        annotations = load("check-threads").Annotations(load("test-batches"))
        for name, expected in [("uses_lock.cc", True), ("plain.cc", False), ("library.cc", True),
                               ("made_later.cc", True)]:
            with self.subTest(name):
                self.assertEqual(annotations.reachable(str(self.root / name)), expected)


if __name__ == "__main__":
    unittest.main()
