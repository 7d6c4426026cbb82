#!/usr/bin/python3
"""Tests of tools/doc_examples.py's rule for `ctest --test-dir DIR`: the
configure of DIR a document relies on must build the tests.

    /usr/bin/python3 tools/doc_examples_test.py
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_examples  # noqa: E402

# The README's build, which leaves the tests out.
README = """Build it:

    sh tools/install_deps.sh && cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release && cmake --build build/Release -j 8 && build/Release/talverno samples/speech48k.wav out.wav 20 M
"""


class TestDirRule(unittest.TestCase):
    def problems(self, doc_text, readme=README, doc="docs/testing.md"):
        return doc_examples.test_dir_problems({"README.md": readme, doc: doc_text})

    def test_a_ctest_after_the_readmes_build_alone_finds_no_tests(self):
        # The text docs/testing.md had: ctest in running text, after the README's build.
        old = ("The GoogleTest suites in `tests/` run under ctest\n"
               "(`ctest --test-dir build/Release`). `tests/oracle/` holds the plain\n")
        problems = self.problems(old)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("docs/testing.md:2: ctest --test-dir build/Release finds no tests", problems[0])
        self.assertIn("README.md:3 without -DTALVERNO_TESTS=ON", problems[0])

    def test_the_documents_own_configure_with_the_tests_before_it(self):
        new = ("The suites are built with `-DTALVERNO_TESTS=ON`:\n\n"
               "    cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release -DTALVERNO_TESTS=ON && cmake --build build/Release -j 8\n"
               "    ctest --test-dir build/Release -j 8\n")
        self.assertEqual(self.problems(new), [])

    def test_the_last_configure_before_the_ctest_decides(self):
        text = ("    cmake -S . -B build/T -DTALVERNO_TESTS=ON\n"
                "    cmake -S . -B build/T -DTALVERNO_PYTHON=ON\n"
                "    ctest --test-dir build/T\n"
                "    cmake -S . -B build/T -DTALVERNO_TESTS=ON\n")
        problems = self.problems(text)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("configured at docs/testing.md:2", problems[0])
        # A configure after the ctest does not count.
        self.assertEqual(len(self.problems("ctest --test-dir build/T\ncmake -B build/T -DTALVERNO_TESTS=ON\n")), 1)

    def test_a_folder_nobody_configures(self):
        problems = self.problems("    ctest --test-dir build/Debug -R Program\n")
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("no configure of build/Debug", problems[0])

    def test_continuation_lines_folder_spellings_and_the_man_page(self):
        self.assertEqual(self.problems("    cmake -S . -B build/X \\\n        -DTALVERNO_TESTS=ON\n"
                                       "    ctest --test-dir=./build/X/ -N\n"), [])
        man = ('.nf\ncmake \\-S . \\-B build/M \\-DTALVERNO_TESTS=ON\n'
               'ctest \\-\\-test\\-dir build/M\n.fi\n')
        self.assertEqual(self.problems(man, doc="docs/talverno.1"), [])
        self.assertEqual(len(self.problems(man.replace("=ON", "=OFF"), doc="docs/talverno.1")), 1)


if __name__ == "__main__":
    unittest.main()
