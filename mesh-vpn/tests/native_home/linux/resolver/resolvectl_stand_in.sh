#!/bin/sh
# A stand-in for resolvectl with per-link state, for the per-link DNS tests.
# It keeps everything in its own folder: "calls" gets one line per run (the
# arguments joined by spaces), "link-<index>-<verb>" holds a link's setting,
# "domain-listing" and "dns-listing" the lines of the other links. Knob files
# change its answers: "fail" (exit 1), "slow" (sleep 6 s), "flood" (65,537
# bytes of output), "not-utf8", "opportunistic" (DNS over TLS read back as
# opportunistic) and "extra-server" (one more server read back);
# "fail-<verb>" fails only the runs that set or revert a link's <verb>
# ("fail-dns", "fail-revert"), and with "routes-at-revert" present each
# revert appends the routes of every table to it.
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
[ -f "$dir/fail" ] && { echo "Failed to set DNS configuration: Access denied" >&2; exit 1; }
if [ -f "$dir/fail-$1" ] && { [ "$1" = revert ] || [ $# -gt 2 ]; }; then
    echo "Failed to set DNS configuration: Access denied" >&2
    exit 1
fi
[ "$1" = revert ] && [ -f "$dir/routes-at-revert" ] && /bin/ip route show table all >> "$dir/routes-at-revert"
[ -f "$dir/slow" ] && sleep 6
[ -f "$dir/flood" ] && { head -c 65537 /dev/zero | tr '\0' a; exit 0; }
[ -f "$dir/not-utf8" ] && { printf 'Global: \377\n'; exit 0; }
verb=$1
link=$2
case "$verb" in
flush-caches) exit 0 ;;
revert)
    rm -f "$dir/link-$link-"*
    exit 0
    ;;
esac
if [ -z "$link" ]; then
    cat "$dir/$verb-listing" 2>/dev/null
    for file in "$dir"/link-*-"$verb"; do
        [ -f "$file" ] || continue
        index=${file#"$dir"/link-}
        echo "Link ${index%%-*} (korvane0): $(cat "$file")"
    done
    exit 0
fi
shift 2
if [ $# -gt 0 ]; then
    echo "$*" > "$dir/link-$link-$verb"
    exit 0
fi
value=$(cat "$dir/link-$link-$verb" 2>/dev/null)
[ "$verb" = dnsovertls ] && [ -f "$dir/opportunistic" ] && value=opportunistic
[ "$verb" = dns ] && [ -f "$dir/extra-server" ] && value="$value 10.77.0.9"
echo "Link $link (korvane0): $value"
