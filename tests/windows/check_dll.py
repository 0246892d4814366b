#!/usr/bin/python3
"""Checks PomraClient.dll's tables with the toolchain's objdump:

- it exports exactly the entry points of the module-definition file, under
  their plain names (no @N, no leading underscore);
- it imports only from DLLs that come with Windows, and its texts from
  OLEAUT32 (SysAllocStringLen, SysFreeString);
- on x86, every export cleans up its own arguments as stdcall requires: its
  first return pops exactly the bytes the .def gives it (ret $N; a function
  without arguments may end in a tail call instead);
- each program given after the DLL needs nothing but system DLLs and
  PomraClient.dll (its runtimes are linked in).

  check_dll.py --objdump OBJDUMP --def DEF --arch x64|x86 DLL [PROGRAM...]
"""
import argparse
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "oleaut32.dll", "ws2_32.dll"}


class Failure(Exception):
    pass


def objdump(tool, *args):
    return subprocess.run([tool] + list(args), check=True, stdout=subprocess.PIPE, text=True).stdout


def imports(private_headers):
    """{DLL name: [function names]} from objdump -p."""
    found = {}
    for block in re.split(r"\n\s*DLL Name: ", private_headers)[1:]:
        name, _, rest = block.partition("\n")
        functions = re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)$", rest.split("\n\n")[0], re.M)
        found[name.strip()] = functions
    return found


def exports(private_headers):
    """{export name: RVA} from objdump -p's export address and name tables."""
    rvas = {int(index): int(rva, 16)
            for index, rva in re.findall(r"^\s+\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA$",
                                         private_headers, re.M)}
    table = private_headers.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        raise Failure("objdump shows no export name table")
    names = re.findall(r"^\s+\[\s*(\d+)\] (\S+)$", table[1].split("\n\n")[0], re.M)
    return {name: rvas[int(index)] for index, name in names}


def definitions(path):
    """[(plain name, argument bytes or None)] from the module-definition file."""
    entries = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("LIBRARY", "EXPORTS")):
                continue
            name, _, bytes_ = line.partition("@")
            entries.append((name, int(bytes_) if bytes_ else None))
    return entries


def first_returns(tool, dll, addresses):
    """{address: the first ret, or unconditional jmp (a tail call), at or after
    it}, from one disassembly."""
    listing = objdump(tool, "-d", "--no-show-raw-insn", dll)
    instructions = re.findall(r"^\s*([0-9a-f]+):\s+(\S.*)$", listing, re.M)
    position = {int(address, 16): i for i, (address, _) in enumerate(instructions)}
    found = {}
    for address in addresses:
        if address not in position:
            raise Failure("no instruction starts at export address %x" % address)
        for _, instruction in instructions[position[address]:]:
            if instruction.startswith(("ret", "jmp")):
                found[address] = " ".join(instruction.split())
                break
    return found


def check_dll(tool, dll, def_path, arch):
    headers = objdump(tool, "-p", dll)
    expected = definitions(def_path)
    exported = exports(headers)
    plain = {name for name, _ in expected}
    if set(exported) != plain:
        raise Failure("exports differ from the .def: missing %s, extra %s" %
                      (sorted(plain - set(exported)), sorted(set(exported) - plain)))
    print("exports: %d, every name plain, as the .def lists them" % len(exported))

    imported = imports(headers)
    foreign = {name for name in imported if name.lower() not in SYSTEM_DLLS}
    if foreign:
        raise Failure("the DLL needs DLLs that are not Windows' own: %s" % sorted(foreign))
    texts = imported.get("OLEAUT32.dll", [])
    if not {"SysAllocStringLen", "SysFreeString"} <= set(texts):
        raise Failure("the DLL does not take its texts from OLEAUT32: %s" % texts)
    for name in sorted(imported):
        print("imports from %s: %s" % (name, ", ".join(imported[name]) if len(imported[name]) < 8
                                       else "%d functions" % len(imported[name])))

    if arch == "x86":
        base = int(re.search(r"^ImageBase\s+([0-9a-f]+)$", headers, re.M).group(1), 16)
        returns = first_returns(tool, dll, [base + rva for rva in exported.values()])
        popping = 0
        for name, bytes_ in expected:
            ret = returns.get(base + exported[name])
            wanted = "ret $0x%x" % bytes_ if bytes_ else "ret"
            # Without arguments the conventions agree, and a tail call is as good as a return.
            tail_call = not bytes_ and ret and ret.startswith("jmp")
            if ret != wanted and not tail_call:
                raise Failure("%s returns with %r, not %r: not stdcall with %d bytes of arguments" %
                              (name, ret, wanted, bytes_))
            popping += bytes_ > 0
        print("stdcall: all %d exports return as the .def says (%d pop their arguments)" % (len(expected), popping))


def check_program(tool, program):
    needed = set(imports(objdump(tool, "-p", program)))
    foreign = {name for name in needed if name.lower() not in SYSTEM_DLLS | {"pomraclient.dll"}}
    if foreign:
        raise Failure("%s needs %s" % (program, sorted(foreign)))
    print("%s needs: %s" % (program.rsplit("/", 1)[-1], ", ".join(sorted(needed))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--def", dest="def_path", required=True)
    parser.add_argument("--arch", choices=["x64", "x86"], required=True)
    parser.add_argument("dll")
    parser.add_argument("programs", nargs="*")
    options = parser.parse_args()
    try:
        check_dll(options.objdump, options.dll, options.def_path, options.arch)
        for program in options.programs:
            check_program(options.objdump, program)
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
