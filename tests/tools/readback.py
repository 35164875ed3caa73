#!/usr/bin/python3
"""Reads an audio file's tags with tools this project did not write, and prints them as JSON.

MP3: mutagen's ID3 reader (frames, SYLT times, APIC) and whether an ID3v1 tag is at the end.
FLAC: metaflac's block listing (block order), mutagen's FLAC reader (comments, pictures).
Both: ffmpeg decodes the whole audio stream; ffprobe shows the title tag.
"""
import hashlib
import json
import subprocess
import sys

import mutagen.flac
import mutagen.id3


def decodes(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stderr.strip() == ""


def probe_title(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title",
                        "-of", "json", path], capture_output=True, text=True)
    try:
        return json.loads(r.stdout).get("format", {}).get("tags", {}).get("title", "")
    except ValueError:
        return None


def mp3(path):
    tag = mutagen.id3.ID3(path, load_v1=False)
    out = {"version": list(tag.version), "frames": [f.FrameID for f in tag.values()]}
    for fid in ("TIT2", "TPE1", "TALB"):
        if fid in tag:
            out[fid] = str(tag[fid].text[0])
    uslt = tag.getall("USLT")
    if uslt:
        out["USLT"] = {"text": uslt[0].text, "lang": uslt[0].lang, "desc": uslt[0].desc}
    sylt = tag.getall("SYLT")
    if sylt:
        out["SYLT"] = {"format": sylt[0].format, "type": sylt[0].type,
                       "lines": [[t, ms] for t, ms in sylt[0].text]}
    apic = tag.getall("APIC")
    if apic:
        out["APIC"] = {"mime": apic[0].mime, "type": int(apic[0].type), "size": len(apic[0].data),
                        "sha256": hashlib.sha256(apic[0].data).hexdigest()}
    with open(path, "rb") as f:
        f.seek(-128, 2)
        out["id3v1"] = f.read(3) == b"TAG"
    return out


def flac(path):
    listing = subprocess.run(["metaflac", "--list", path], capture_output=True, text=True, check=True)
    lines = listing.stdout.splitlines()
    # The block's own type is the line right after its "METADATA block #n" heading.
    blocks = [lines[i + 1].split(":", 1)[1].strip() for i, line in enumerate(lines)
              if line.startswith("METADATA block #") and i + 1 < len(lines)]
    f = mutagen.flac.FLAC(path)
    comments = [[k, v] for k, v in f.tags] if f.tags is not None else []
    pictures = [{"type": p.type, "mime": p.mime, "desc": p.desc, "width": p.width,
                 "height": p.height, "depth": p.depth, "size": len(p.data),
                 "sha256": hashlib.sha256(p.data).hexdigest()} for p in f.pictures]
    verified = subprocess.run(["flac", "-t", "-s", path], capture_output=True).returncode == 0
    vendor = f.tags.vendor if f.tags is not None else None
    return {"blocks": blocks, "comments": comments, "vendor": vendor, "pictures": pictures,
            "verified": verified}


def main():
    path = sys.argv[1]
    out = flac(path) if path.lower().endswith(".flac") else mp3(path)
    out["decodes"] = decodes(path)
    out["title"] = probe_title(path)
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
