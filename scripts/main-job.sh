#!/usr/bin/env bash
# The main job: installs what is missing, builds the program and the plug-in,
# and filters the built-in green-screen sample with both filters: a key mask
# (Vantrell) and a key snap (Osmerin). Each result is written as a YUV4MPEG2
# clip and as a PNG picture of one frame, source beside result, in out/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# The manual page too, so that `cmake --install build` finds everything it installs.
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target vantrell vantrell_manual

mkdir -p out
# The sample's backdrop green, as Y, U, V; luma tolerance 20, chroma tolerance 10.
key="111, 107, 73"
echo "main-job: key mask of the sample"
build/bin/vantrell --progress -o out/sample-mask.y4m --png 30:out/sample-mask.png \
  "Vantrell($key, 20, 10)"
echo "main-job: key snap of the sample"
build/bin/vantrell --progress -o out/sample-snap.y4m --png 30:out/sample-snap.png \
  "Osmerin($key, 20, 10)"

cat <<DONE

main-job: done. Results in $(pwd)/out:
  sample-mask.y4m  the key mask, 640x360, 100 frames (white where the backdrop is)
  sample-mask.png  frame 30: the sample on the left, the mask on the right
  sample-snap.y4m  the sample with its backdrop snapped to the key colour
  sample-snap.png  frame 30: the sample on the left, the snapped frame on the right
Play a clip with: ffplay out/sample-mask.y4m
DONE
