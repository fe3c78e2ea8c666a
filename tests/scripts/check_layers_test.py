#!/usr/bin/env python3
"""The layering check on small planted trees: a circle through three
folders, a shared "quib/" header, a moved header, and a tree in layers."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"


def plant(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        plant(root, files)
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, files, expected exit status, lines the output must hold
            ("layers", {
                "common/include/quib/log.h": "",
                "shim/include/quib/usage.h": '#include "quib/log.h"\n',
                "src/base/net.h": '#include "quib/log.h"\n',
                "src/app/main.cpp": '#include "base/net.h"\n#include "quib/usage.h"\n#include "local.h"\n',
                "src/app/local.h": "",
            }, 0, ["4 folders, no circle"]),
            ("circle through three src folders", {
                "src/a/x.h": '#include "b/y.h"\n',
                "src/b/y.h": '#include "c/z.h"\n',
                "src/c/z.h": '#include "a/x.h"\n',
                "src/d/w.h": '#include "a/x.h"\n',
            }, 1, ["circle: a -> b -> c -> a",
                   'a -> b  src/a/x.h: "b/y.h"',
                   'c -> a  src/c/z.h: "a/x.h"']),
            ("circle through a library's quib/ header", {
                "shim/include/quib/usage.h": "",
                "shim/src/usage.cpp": '#include "quib/usage.h"\n#include "exchange/meter.h"\n',
                "src/exchange/meter.h": '#include "quib/usage.h"\n',
            }, 1, ["circle: exchange -> shim -> exchange"]),
            ("include of a moved header", {
                "src/base/net.h": "",
                "src/tls/conn.h": '#include "core/net.h"\n',
            }, 1, ['unresolved include: src/tls/conn.h: "core/net.h"']),
        ]
        for name, files, status, lines in cases:
            with self.subTest(name):
                code, out = run_check(files)
                self.assertEqual(code, status, out)
                for line in lines:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
