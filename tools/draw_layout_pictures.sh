#!/usr/bin/env bash
# Draws the header and footer pictures of the white layout
# (data/web/layouts/white): the server's name as a wordmark on the header
# band's colour, and the footer's three pictures on the footer band's
# colour. Each keeps the size the layout's style sheet is made for (header
# 200x40, footer 100x20). Needs ImageMagick and fonts-liberation, both
# installed by scripts/setup.
#   bash tools/draw_layout_pictures.sh [folder]
# The pictures are committed; run this again only to change them. They
# are written without time stamps, so an unchanged drawing gives the same
# bytes.
set -euo pipefail

out="${1:-$(dirname "$0")/../data/web/layouts/white}"
fonts=/usr/share/fonts/truetype/liberation
bold="$fonts/LiberationSans-Bold.ttf"
regular="$fonts/LiberationSans-Regular.ttf"

# The bands' colours of format.css, the header's lighter blue for the
# second half of the name and the small print.
band='#1f4e79'
light='#9cc3e6'
footer='#e8eef4'
grey='#555555'

# convert with the file to write last, as a PNG without the chunks that
# would change with every run.
png() {
  local args=("$@")
  local file="${args[-1]}"
  unset 'args[-1]'
  convert "${args[@]}" -depth 8 -strip -define png:exclude-chunks=date,time -define png:color-type=6 "$file"
}

# The mark: a ring with a centre, an eye or a scanner's gantry seen from the
# front: the drawing arguments for centre (x, y), radius r, ring and centre
# colours and ring width, left in the array "drawn".
mark() {
  local x="$1" y="$2" r="$3" ring="$4" centre="$5" width="$6"
  drawn=(-fill none -stroke "$ring" -strokewidth "$width" -draw "circle $x,$y $x,$((y - r))"
    -fill "$centre" -stroke none -draw "circle $x,$y $x,$((y - r / 3))")
}

# Header1: the mark and "VideRivoza", "Vide" white and "Rivoza" light.
mark 23 20 13 "$light" white 3
png -size 200x40 "xc:$band" "${drawn[@]}" \
  \( +size -background none -font "$bold" -pointsize 24 -fill white label:Vide -fill "$light" label:Rivoza -gravity west -chop 2x0 +gravity +append \) \
  -gravity west -geometry +43+0 -composite "$out/Header1.png"

# Header2: what the server is, in small light letters on the band.
png -size 200x40 "xc:$band" -font "$regular" -pointsize 13 -fill "$light" -gravity west \
  -annotate +8+0 'DICOM archive · RIS · Web' "$out/Header2.png"

# Footer1: the name again, small, in the header's blue.
mark 9 10 6 "$band" "$band" 2
png -size 100x20 "xc:$footer" "${drawn[@]}" \
  \( +size -background none -font "$bold" -pointsize 12 -fill "$band" label:VideRivoza \) \
  -gravity west -geometry +19+0 -composite "$out/Footer1.png"

# Footer2 and Footer3: the standards it speaks, as quiet labels.
for pair in "Footer2:DICOM · HL7" "Footer3:DICOMweb"; do
  name="${pair%%:*}" text="${pair#*:}"
  png -size 100x20 "xc:$footer" -font "$regular" -pointsize 11 -fill "$grey" -gravity center \
    -annotate +0+0 "$text" "$out/$name.png"
done
