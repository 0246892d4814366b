"""Builds the wheel from the staged package offline (pip, no build isolation) in a
copy of it, and checks that it holds the module and the generated entry-point data,
byte for byte. Usage: check_wheel.py <staged package> <generated json> <work folder>.
Exits 77 where pip or setuptools is missing."""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import zipfile

stage, generated, work = sys.argv[1:4]
# Looked up, not imported: pip and setuptools each adjust distutils on import.
missing = [name for name in ("pip", "setuptools", "wheel") if importlib.util.find_spec(name) is None]
if missing:
    print(f"SKIP: no {', '.join(missing)} (apt install python3-pip python3-setuptools python3-wheel)")
    sys.exit(77)

shutil.rmtree(work, ignore_errors=True)
source = os.path.join(work, "source")
shutil.copytree(stage, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
out = os.path.join(work, "dist")
subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
                "--wheel-dir", out, source], check=True)
wheels = glob.glob(os.path.join(out, "pomra-*.whl"))
assert len(wheels) == 1, wheels
with open(os.path.join(stage, "VERSION"), encoding="ascii") as f:
    version = f.read().strip()
assert os.path.basename(wheels[0]).startswith(f"pomra-{version}-py3-none-any"), wheels[0]
with zipfile.ZipFile(wheels[0]) as archive:
    names = archive.namelist()
    print("\n".join(names))
    assert "pomra/__init__.py" in names, names
    assert "pomra/forecourt.py" in names, names
    assert "pomra/pomra_entry_points.json" in names, names
    with open(generated, "rb") as f:
        assert archive.read("pomra/pomra_entry_points.json") == f.read(), "the wheel's data is not the build's"
    with open(os.path.join(stage, "pomra", "__init__.py"), "rb") as f:
        assert archive.read("pomra/__init__.py") == f.read()
# The wheel works as it is: imported from the archive, its data read through importlib.resources.
check = ("import pomra; assert len(pomra.ENTRY_POINTS) == len(__import__('json').load(open(%r))['entry_points']); "
         "assert pomra.Client.GetPumpByOrdinal and pomra.Result.Ok == 0 and pomra.Forecourt.lift; print(pomra.__file__)" % generated)
subprocess.run([sys.executable, "-c", check], check=True, cwd=work,
               env=dict(os.environ, PYTHONPATH=wheels[0], PYTHONDONTWRITEBYTECODE="1"))
print(f"OK: {os.path.basename(wheels[0])}")
