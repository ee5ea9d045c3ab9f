#!/bin/sh
# Builds quorvel with AddressSanitizer and UndefinedBehaviorSanitizer into a
# temporary library and runs the whole test suite (the fuzz test included)
# with R as the host. Exits non-zero on any test failure or sanitizer report.
#
#   sh tools/sanitize.sh              # or: make sanitize
#   FUZZ_ROUNDS=5 sh tools/sanitize.sh  # a longer fuzz run
set -eu
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
CXX=$("$R" CMD config CXX17 | cut -d' ' -f1)
ASAN_LIB=$("$CXX" -print-file-name=libasan.so)
if [ ! -e "$ASAN_LIB" ]; then
  echo "sanitize: $CXX has no AddressSanitizer runtime (libasan.so)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-sanitize.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/pkg" "$work/lib"
# A copy of the working tree, so that the instrumented objects never mix
# with those of the ordinary build.
tar --exclude=.git --exclude='*.Rcheck' --exclude='src/*.o' --exclude='src/*.so' \
  --exclude='quorvel_*.tar.gz' -cf - . | tar -xf - -C "$work/pkg"

# float-cast-overflow is not part of "undefined" in GCC; the engine converts
# doubles to int in the split proposal.
flags="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow"
cat > "$work/Makevars" <<EOF
CFLAGS = -g -O1 $flags
CXXFLAGS = -g -O1 $flags
CXX11FLAGS = -g -O1 $flags
CXX14FLAGS = -g -O1 $flags
CXX17FLAGS = -g -O1 $flags
LDFLAGS = $flags
EOF

echo "sanitize: building with $flags"
start=$(date +%s)
# The load test of INSTALL runs R without the runtime preloaded, so it is
# skipped; the test run below loads the library.
R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-multiarch --no-test-load \
  -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
built=$(date +%s)
echo "sanitize: built in $((built - start)) s; running the test suite"

# R itself leaks at exit, so leak detection is off; every other report stops
# the process with a non-zero status. The test probe is compiled during the
# run with the same flags (R_MAKEVARS_USER stays set). The runtime is also
# preloaded into the processes R starts (R processes of the tests, the
# compiler), which is why no stricter checks than the defaults are asked for.
status=0
(
  cd "$work/pkg"
  LD_PRELOAD="$ASAN_LIB" \
  ASAN_OPTIONS="detect_leaks=0:exitcode=86" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87" \
  R_MAKEVARS_USER="$work/Makevars" \
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  QUORVEL_FUZZ_ROUNDS="${FUZZ_ROUNDS:-1}" \
  "$RSCRIPT" tools/run-tests.R
) > "$work/tests.log" 2>&1 || status=$?
cat "$work/tests.log"
done_at=$(date +%s)
echo "sanitize: tests ran in $((done_at - built)) s, exit status $status"

if grep -q -E "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer" "$work/tests.log"; then
  echo "sanitize: sanitizer reports found (see above)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test run failed" >&2
  exit "$status"
fi
echo "sanitize: clean"
