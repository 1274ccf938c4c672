#!/usr/bin/env bash
# scripts/test --tests judged on a folder of made-up tests, one row per way a run goes wrong
# unseen: a sanitizer report from a test that passes (in a file, as scripts/test-launcher has the
# sanitizers write it, and in the test's output), a test that fails only the first time, one that
# hangs until its timeout; and a table's row started through scripts/test-launcher whose program
# UBSan finds at fault (a real report, of a program compiled here), named after its row, and not
# counted again once the program is mended. The runner is scripts/test itself; no sanitizer build
# is needed.
set -u
runner=$1
launcher=$(cd "$(dirname "$runner")" && pwd)/test-launcher
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tests"
printf '#include <climits>\nint main(int argc, char**) {\n  int big = INT_MAX;\n  return big + argc > 0 ? 0 : 1;\n}\n' \
  >"$root/planted.cpp"
c++ -O0 -g -fsanitize=undefined -o "$root/planted" "$root/planted.cpp" || { echo "cannot compile with UBSan"; exit 1; }
cat >"$root/fake.sh" <<'SCRIPT'
case $1 in
  report-file)
    printf '==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n    #0 0x1 in planted a.cpp:1\n' \
      >"$KIV_SANITIZER_REPORTS/Rows+Fake.ReportInAFile+child.report.child.7" ;;
  report-output) echo 'a.cpp:2:3: runtime error: signed integer overflow' ;;
  flaky) [ -e "$2" ] || { touch "$2"; exit 1; } ;;
  hang) sleep 60 ;;
  launched) [ ! -e "$2" ] || "$2" ;;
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
add_test(Rows/Fake.Launched/planted_row $launcher /bin/bash $root/fake.sh launched $root/planted
         --gtest_filter=Rows/Fake.Launched/planted_row)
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
  '!again, one at a time:.*Fake.Hangs' '!FAILED: Fake.FlakyOnce was flaky' \
  'Rows/Fake.Launched/planted_row \(program.pid planted\.[0-9]+\):' \
  'planted.cpp:4:[0-9]+: runtime error: signed integer overflow'

rm -f "$root/flaked"
output=$("$runner" --tests "$root/tests" -R Flaky 2>&1)
expect flaky_twice_in_a_row $? "$output" 'scripts/test: FAILED' \
  'Fake.FlakyOnce was flaky in the previous run too'

# The program mended: the same row passes, its earlier report not counted again.
rm "$root/planted"
output=$("$runner" --tests "$root/tests" -R 'Passes|Launched' 2>&1)
expect a_report_mended_is_not_counted_again $? "$output" 'scripts/test: all passed' '!SANITIZER REPORTS' '!runtime error'

[ $failures -eq 0 ] && echo "runner: every row as expected"
exit $((failures > 0))
