#!/usr/bin/env bash
# scripts/test --tests judged on a folder of made-up tests, one row per way a run goes wrong
# unseen: a sanitizer report from a test that passes (in a file, as scripts/test-launcher has the
# sanitizers write it, and in the test's output), a test that fails only the first time, one that
# hangs until its timeout. The runner is scripts/test itself; no sanitizer build is needed.
set -u
runner=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tests"
cat >"$root/fake.sh" <<'SCRIPT'
case $1 in
  report-file)
    printf '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n    #0 0x1 in planted a.cpp:1\n' \
      >"$KIV_SANITIZER_REPORTS/Rows+Fake.ReportInAFile+child.report.child.7" ;;
  report-output) echo 'a.cpp:2:3: runtime error: signed integer overflow' ;;
  flaky) [ -e "$2" ] || { touch "$2"; exit 1; } ;;
  hang) sleep 60 ;;
esac
exit 0
SCRIPT
cat >"$root/tests/CTestTestfile.cmake" <<CMAKE
add_test(Fake.Passes /bin/bash $root/fake.sh pass)
add_test(Rows/Fake.ReportInAFile/child /bin/bash $root/fake.sh report-file)
add_test(Fake.ReportInOutput /bin/bash $root/fake.sh report-output)
add_test(Fake.FlakyOnce /bin/bash $root/fake.sh flaky $root/flaked)
add_test(Fake.Hangs /bin/bash $root/fake.sh hang)
set_tests_properties(Fake.Hangs PROPERTIES TIMEOUT 2)
CMAKE

export KIV_FLAKY_LOG=$root/flaky.log
failures=0
# expect ROW STATUS OUTPUT PATTERN...: each pattern (grep -E) is in OUTPUT, or, after '!', is not.
expect() {
  local row=$1 status=$2 output=$3 pattern; shift 3
  for pattern in "$@"; do
    if [[ $pattern = '!'* ]]; then
      grep -qE -e "${pattern#!}" <<<"$output" || continue
    else
      grep -qE -e "$pattern" <<<"$output" && continue
    fi
    echo "FAILED $row (exit $status): $pattern"
    failures=$((failures + 1))
  done
}

output=$("$runner" --tests "$root/tests" -R Passes 2>&1)
expect alone_a_passing_test $? "$output" 'scripts/test: all passed'

output=$("$runner" --tests "$root/tests" 2>&1)
expect first_run $? "$output" 'scripts/test: FAILED' \
  'Rows/Fake.ReportInAFile/child \(program.pid child.7\):' '#0 0x1 in planted a.cpp:1' \
  'Fake.ReportInOutput \(in its output\):' 'runtime error: signed integer overflow' \
  'FLAKY \(failed in parallel, passed alone\): Fake.FlakyOnce' 'hung until the timeout: Fake.Hangs' \
  '!again, one at a time:.*Fake.Hangs' '!FAILED: Fake.FlakyOnce was flaky'

rm -f "$root/flaked"
output=$("$runner" --tests "$root/tests" -R Flaky 2>&1)
expect flaky_twice_in_a_row $? "$output" 'scripts/test: FAILED' \
  'Fake.FlakyOnce was flaky in the previous run too'

[ $failures -eq 0 ] && echo "runner: every row as expected"
exit $((failures > 0))
