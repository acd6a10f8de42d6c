"""The package as a user gets it: installed with pip from a copy of this folder into a fresh venv,
and the README's example run by that venv's Python against a shim on the example workspace."""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import EditorSession, needs_shim

PACKAGE = Path(__file__).resolve().parents[1]


def readme_example() -> str:
    """The first ```python block of the README."""
    m = re.search(r"```python\n(.*?)```", (PACKAGE / "README.md").read_text(), re.DOTALL)
    assert m, "no ```python block in the README"
    return m.group(1)


def missing_build_tools() -> str | None:
    # Installing without a package index builds with the setuptools and wheel this Python has.
    for module in ("venv", "setuptools", "wheel"):
        if importlib.util.find_spec(module) is None:
            if os.environ.get("CI"):
                raise RuntimeError(f"{sys.executable} has no {module}")
            return f"{sys.executable} has no {module}"
    return None


@needs_shim()
@unittest.skipIf(missing_build_tools(), missing_build_tools() or "")
class InstalledPackage(unittest.TestCase):
    def test_installs_with_pip_and_runs_the_readme_example(self) -> None:
        work = Path(tempfile.mkdtemp(prefix="kx-"))
        self.addCleanup(shutil.rmtree, work, True)
        # A copy, as pip builds a folder in place and would leave its build files here.
        source = work / "pkg"
        source.mkdir()
        for name in ("pyproject.toml", "README.md", "src"):
            (shutil.copytree if (PACKAGE / name).is_dir() else shutil.copy)(PACKAGE / name, source / name)
        venv = work / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
        subprocess.run([str(venv / "bin/pip"), "install", "--quiet", "--no-index", "--no-build-isolation", str(source)],
                       check=True, env={**os.environ, "PYTHONPATH": ""})
        (work / "example.py").write_text(readme_example())

        editor = EditorSession()
        self.addCleanup(editor.stop)
        # No PYTHONPATH: the package must come from the venv.
        run = subprocess.run([str(venv / "bin/python"), str(work / "example.py"), editor.ws], capture_output=True,
                             text=True, env={"PATH": "/usr/bin:/bin", "KESTAL_RELAY_CONTROL_DIR": editor.control_dir})
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, 'hover: "const line: string"\n'
                                     "diagnostic 1:40 Type 'string' is not assignable to type 'number'.\n"
                                     "closed\n")
        installed = subprocess.run([str(venv / "bin/python"), "-c", "import kestal_relay_client as k; print(k.__file__)"],
                                   capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"}, check=True).stdout
        self.assertTrue(installed.startswith(str(venv)), installed)
        self.assertTrue((Path(installed).parent / "py.typed").exists())


if __name__ == "__main__":
    unittest.main()
