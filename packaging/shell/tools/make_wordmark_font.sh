#!/usr/bin/env bash
# Makes the start page's wordmark font: Cormorant Garamond SemiBold (SIL OFL 1.1)
# cut down to the glyphs of "TARNWICK STUDIO", then inlines it into the page as a
# data URL. Run by hand; the build uses the committed output, because the bytes
# vary with the fonttools version.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGE=@fontsource/cormorant-garamond@5.3.0
OUT=assets-src
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

(cd "$WORK" && npm pack --silent "$PACKAGE" >/dev/null && tar xzf ./*.tgz)
cp "$WORK/package/LICENSE" "$OUT/OFL.txt"

# .notdef comes along by itself; space, no-break space and the twelve capitals.
/usr/bin/python3 -m fontTools.subset \
  "$WORK/package/files/cormorant-garamond-latin-600-normal.woff2" \
  --unicodes=U+0020,U+00A0,U+0041,U+0043,U+0044,U+0049,U+004B,U+004E,U+004F,U+0052,U+0053,U+0054,U+0055,U+0057 \
  --flavor=woff2 --layout-features=kern --no-hinting --desubroutinize \
  --name-IDs=0,1,2,3,4,5,6 --name-languages=0x409 \
  --output-file="$OUT/wordmark-600.woff2"

/usr/bin/python3 - "$OUT/wordmark-600.woff2" dist/index.html <<'PY'
import base64, re, sys
font, page = sys.argv[1], sys.argv[2]
data = base64.b64encode(open(font, 'rb').read()).decode()
html = open(page, encoding='utf-8').read()
html, n = re.subn(r'url\(data:font/woff2;base64,[A-Za-z0-9+/=]*\)',
                  'url(data:font/woff2;base64,' + data + ')', html)
if n != 1:
    sys.exit('index.html: expected one woff2 data URL, found %d' % n)
open(page, 'w', encoding='utf-8').write(html)
print('%s: %d base64 characters' % (font, len(data)))
PY
