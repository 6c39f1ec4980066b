# Every unit-test executable of the router build (TESTS, one path each, from run.sh), each run
# once with all its cases, its scratch directory on the ext4 /jffs; one line per executable.
mkdir -p /jffs/test-tmp
for t in $TESTS; do
    name=${t##*/}
    t0=$(uptime_s)
    (cd "${t%/*}" && TARN_TEST_TMP=/jffs/test-tmp/$name "$t" --gtest_brief=1 > "$OUT/$name.log" 2>&1)
    rc=$?
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$OUT/$name.log")
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$OUT/$name.log")
    say "UT $name rc=$rc passed=${passed:-0} failed=${failed:-0} secs=$(since "$t0")"
done
