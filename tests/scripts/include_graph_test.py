#!/usr/bin/env python3
"""scripts/include-graph.py over small trees made for each case."""
import contextlib
import importlib.util
import io
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "include-graph.py"
spec = importlib.util.spec_from_file_location("include_graph", SCRIPT)
include_graph = importlib.util.module_from_spec(spec)
spec.loader.exec_module(include_graph)

# Each case: files (path under src/ -> text), the expected edges, the circles.
CASES = [
    (
        "layers without a circle; a nested module is its own, a plain sub-folder is not",
        {
            "base/CMakeLists.txt": "",
            "base/log.h": "",
            "net/CMakeLists.txt": "",
            "net/linux/sock.cpp": '#include "base/log.h"\n#include "sock.h"\n',
            "net/linux/sock.h": "",
            "net/tun/CMakeLists.txt": "",
            "net/tun/tun.cpp": '#include "net/linux/sock.h"\n#include "proto/gen.pb.h"\n#include <vector>\n',
        },
        {"base": set(), "net": {"base"}, "net/tun": {"net"}},
        [],
    ),
    (
        "a circle through a header only, and one through a nested module",
        {
            "a/CMakeLists.txt": "",
            "a/a.h": '#include "b/b.h"\n',
            "b/CMakeLists.txt": "",
            "b/b.h": "",
            "b/b.cpp": '  #  include "a/a.h"\n',
            "c/CMakeLists.txt": "",
            "c/c.cpp": '#include "c/d/d.h"\n',
            "c/d/CMakeLists.txt": "",
            "c/d/d.h": '#include "e/e.h"\n',
            "e/CMakeLists.txt": "",
            "e/e.h": '#include "c/c.h"\n',
            "c/c.h": "",
        },
        {"a": {"b"}, "b": {"a"}, "c": {"c/d"}, "c/d": {"e"}, "e": {"c"}},
        [["a", "b", "a"], ["c", "c/d", "e", "c"]],
    ),
]


def make_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class IncludeGraph(unittest.TestCase):
    def test_cases(self):
        for name, files, edges, circles in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                src = Path(tmp).resolve()
                make_tree(src, files)
                graph = include_graph.graph(src)
                self.assertEqual({m: set(d) for m, d in graph.items()}, edges)
                self.assertEqual(sorted(include_graph.circles(graph)), circles)

    def test_exit_status_names_the_circle(self):
        for name, files, _, circles in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                make_tree(Path(tmp), files)
                out, err = io.StringIO(), io.StringIO()
                sys.argv = ["include-graph.py", tmp]
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                    status = include_graph.main()
                self.assertEqual(status, 1 if circles else 0)
                for path in circles:
                    self.assertIn("include circle: " + " -> ".join(path), err.getvalue())


if __name__ == "__main__":
    unittest.main()
