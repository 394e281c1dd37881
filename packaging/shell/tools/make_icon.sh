#!/usr/bin/env bash
# Draws the application icon from the start page's crest, so the two cannot
# differ: icons/icon.svg (the crest at rest, no glint, on a transparent
# 512 x 512 square) and icons/icon.png rendered from it by headless Chromium.
# Run by hand after the crest changes; the build embeds the committed PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 - dist/index.html icons/icon.svg <<'PY'
import re, sys
page, out = sys.argv[1], sys.argv[2]
html = open(page, encoding='utf-8').read()
svg = re.search(r'<div class="crest">(<svg .*?</svg>)</div>', html, re.S).group(1)
svg = re.sub(r'\s*<!--.*?-->', '', svg, flags=re.S)
svg = re.sub(r'\s*<g class="cr-glint">.*?</g></g>', '', svg, flags=re.S)
svg = svg.replace('<svg viewBox="0 0 64 64" aria-hidden="true" focusable="false">',
                  '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 64 64">')
svg = re.sub(r' class="[^"]*"', '', svg)
svg = '\n'.join(line[4:] if line.startswith('    ') else line for line in svg.splitlines())
open(out, 'w', encoding='utf-8').write(svg + '\n')
PY

cat > "$WORK/icon.html" <<HTML
<!doctype html><html><body style="margin:0;background:transparent">$(cat icons/icon.svg)</body></html>
HTML
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --hide-scrollbars --force-device-scale-factor=1 --default-background-color=00000000 \
  --user-data-dir="$WORK/profile" --window-size=512,512 --screenshot="$WORK/icon.png" \
  "file://$WORK/icon.html" 2>/dev/null
cp "$WORK/icon.png" icons/icon.png
file icons/icon.png
