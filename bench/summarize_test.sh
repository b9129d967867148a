#!/usr/bin/env bash
# bench/summarize on a smoke run's rows: every figure of the run gets one line in the
# README's summary (the text around it kept), the plot is a PNG that the summary shows,
# and merging the same run again changes nothing. A run of a few figures replaces only
# theirs. Usage: summarize_test.sh <source dir> <sockets-bench>
set -euo pipefail
root=$1
bench=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*" >&2; status=1; }

"$bench" --smoke --json "$work/run.json" "round trip" >/dev/null 2>&1
cp "$root/bench/README.md" "$work/README.md"
summarize() {
  "$root/bench/summarize" --smoke-too --results "$work/results.json" \
    --readme "$work/README.md" --plot "$work/figures.png" "$@"
}
summarize "$work/run.json"

summary=$(sed -n '/^<!-- summary:/,/^<!-- end of summary -->/p' "$work/README.md")
figures=$(python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))["rows"]
print("\n".join(dict.fromkeys(r["figure"] for r in rows)))' "$work/run.json")
[ -n "$figures" ] || fail "the smoke run wrote no rows"
while IFS= read -r figure; do
  [ "$(grep -cF "| $figure |" <<<"$summary")" = 1 ] || fail "no one summary line for: $figure"
done <<<"$figures"
grep -qF '](figures.png)' <<<"$summary" || fail "the summary does not show the plot"
[ "$(head -c 8 "$work/figures.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the plot is not a PNG"
# The text around the summary is the README's own.
diff <(sed '/^<!-- summary:/,/^<!-- end of summary -->/d' "$root/bench/README.md") \
  <(sed '/^<!-- summary:/,/^<!-- end of summary -->/d' "$work/README.md") >/dev/null ||
  fail "the text around the summary changed"

cp "$work/results.json" "$work/first.json"
summarize "$work/run.json"
cmp -s "$work/results.json" "$work/first.json" || fail "merging the same run again changed it"

# A run of one figure replaces that figure's rows only.
python3 - "$work/run.json" "$work/one.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
first = run["rows"][0]["figure"]
run["rows"] = [dict(r, note="again") for r in run["rows"] if r["figure"] == first]
run["measured"]["date"] = "2000-01-01 00:00 UTC"
json.dump(run, open(sys.argv[2], "w"))
PY
summarize "$work/one.json"
python3 - "$work/first.json" "$work/results.json" <<'PY' || fail "a run of one figure changed others"
import json, sys
before = json.load(open(sys.argv[1]))["rows"]
after = json.load(open(sys.argv[2]))["rows"]
assert [(r["figure"], r["mode"]) for r in before] == [(r["figure"], r["mode"]) for r in after]
first = before[0]["figure"]
for b, a in zip(before, after):
    if b["figure"] == first:
        assert a["note"] == "again" and a["date"] == "2000-01-01 00:00 UTC", a
    else:
        assert a == b, a
PY
exit $status
