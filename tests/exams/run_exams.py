#!/usr/bin/env python3
"""Runs pomra-server's shipped exams against a point-of-sale program, several at once.

  run_exams.py --server S --pos "COMMAND" --out DIR
      every exam passes: status 0, a JUnit report without failures;
  run_exams.py --server S --faulty "COMMAND {fault}" --table faulty.json --out DIR
      each exam fails the check the table names for it, against the faulty POS run with
      the table's fault: status 1, that check among the report's failures, the transcript
      naming it FAILED;
  run_exams.py --server S --errors --out DIR
      what is no exam, and a program that never logs on, end with status 2.

Each exam's transcript and report stay in DIR; a failure prints the transcript and the
program's output.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

# An exam is well under a minute; one that takes this long has hung.
EXAM_TIMEOUT_S = 150


def shipped(server):
    out = subprocess.run([server, "--exam-list"], check=True, capture_output=True, text=True).stdout
    exams = {}
    for line in out.splitlines():
        name, _, purpose = line.partition("  ")
        if purpose.startswith("(does not load"):
            raise SystemExit(f"shipped exam {name} {purpose}")
        exams[name] = purpose
    if not exams:
        raise SystemExit("pomra-server --exam-list lists no exam")
    return exams


def run_exam(server, exam, pos, out, tag, client=None):
    """One exam against one program: its status, transcript, stderr and parsed report."""
    junit = os.path.join(out, f"{exam}.{tag}.xml")
    command = [server, "--exam", exam, "--call-port", "0", "--events-port", "0", "--junit", junit]
    if pos is not None:
        command += ["--exam-run", pos]
    if client is not None:
        command += ["--exam-client", str(client)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=EXAM_TIMEOUT_S)
    except subprocess.TimeoutExpired as e:
        return None, f"exam {exam} ({tag}): no end within {EXAM_TIMEOUT_S} s\n{e.stdout}", "", None
    with open(os.path.join(out, f"{exam}.{tag}.txt"), "w", encoding="utf-8") as f:
        f.write(done.stdout + "\n---- stderr\n" + done.stderr)
    report = ET.parse(junit).getroot() if os.path.exists(junit) else None
    return done.returncode, done.stdout, done.stderr, report


def failures(report):
    """The names of the report's failed checks, with their failure texts."""
    found = {}
    for case in report.iter("testcase"):
        failure = case.find("failure")
        if failure is not None:
            found[case.get("name").split(":")[0]] = failure.text or ""
    return found


def check_report(report, exam):
    """The report is one testsuite named after the exam, its counts adding up."""
    suites = report.findall("testsuite")
    if len(suites) != 1 or suites[0].get("name") != exam:
        return "the report is not one testsuite named " + exam
    cases = suites[0].findall("testcase")
    if int(suites[0].get("tests")) != len(cases) or not cases:
        return "the report's count of tests is not its count of testcases"
    return None


def passing(args, exams):
    def one(exam):
        status, transcript, stderr, report = run_exam(args.server, exam, args.pos, args.out, args.tag,
                                                      args.client_id)
        problem = None
        if status != 0:
            problem = f"status {status}, expected 0"
        elif report is None:
            problem = "no JUnit report"
        else:
            problem = check_report(report, exam) or (
                f"failures in the report: {list(failures(report))}" if failures(report) else None)
        return exam, problem, transcript, stderr
    return run_all(args, exams, one)


def faulty(args, exams):
    with open(args.table, encoding="utf-8") as f:
        table = json.load(f)
    missing = set(exams) - set(table)
    if missing:
        raise SystemExit(f"{args.table} names no fault for {sorted(missing)}")

    def one(exam):
        fault, check = table[exam]["fault"], table[exam]["check"]
        status, transcript, stderr, report = run_exam(args.server, exam, args.faulty.format(fault=fault),
                                                      args.out, f"{args.tag}-{fault}")
        problem = None
        if status != 1:
            problem = f"status {status}, expected 1"
        elif report is None:
            problem = "no JUnit report"
        elif check_report(report, exam):
            problem = check_report(report, exam)
        elif check not in failures(report):
            problem = f"check {check} did not fail (failed: {list(failures(report))})"
        elif f"check {check}: " not in transcript or "FAILED" not in transcript:
            problem = f"the transcript does not show check {check} FAILED"
        return exam, problem, transcript, stderr
    return run_all(args, exams, one)


def errors(args, exams):
    exam = sorted(exams)[0]
    not_exam = os.path.join(args.out, "not-an-exam.json")
    with open(not_exam, "w", encoding="utf-8") as f:
        json.dump({"name": "no-checks", "description": "Moves, but no check.",
                   "steps": [{"do": "lift", "pump": 1, "hose": 1}]}, f)
    cases = [
        ("no such exam", "no-such-exam", None, "no shipped exam of that name"),
        ("a file with no check", not_exam, None, "an exam makes at least one check"),
        ("a program that ends before its logon", exam, "exit 3", "did not log on"),
    ]

    def one(case):
        what, name, pos, text = case
        status, transcript, stderr, report = run_exam(args.server, name, pos, args.out, "errors")
        problem = None
        if status != 2:
            problem = f"status {status}, expected 2"
        elif text not in transcript + stderr:
            problem = f"neither the transcript nor stderr says {text!r}"
        elif pos is not None and (report is None or not report.findall(".//skipped")):
            problem = "the report does not show its checks as not reached"
        return what, problem, transcript, stderr
    return run_all(args, cases, one)


def run_all(args, items, one):
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, problem, transcript, stderr in pool.map(one, items):
            if problem:
                failed += 1
                print(f"FAIL {name}: {problem}\n{transcript}\n---- stderr\n{stderr[-4000:]}")
            else:
                print(f"ok   {name}")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--out", required=True, help="where the transcripts and reports stay")
    parser.add_argument("--pos", help="the shell command of a POS that passes every exam")
    parser.add_argument("--faulty", help="the shell command of the faulty POS, {fault} standing for its fault")
    parser.add_argument("--table", help="exam -> the fault that fails it and the check that must fail")
    parser.add_argument("--errors", action="store_true")
    parser.add_argument("--tag", default="pos", help="names this run's files in --out")
    parser.add_argument("--client-id", type=int, help="the POS's ClientID, for --exam-client")
    parser.add_argument("--jobs", type=int, default=8, help="exams at once")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    exams = shipped(args.server)
    if args.pos:
        return passing(args, sorted(exams))
    if args.faulty:
        return faulty(args, sorted(exams))
    if args.errors:
        return errors(args, exams)
    parser.error("give --pos, --faulty or --errors")


if __name__ == "__main__":
    sys.exit(main())
