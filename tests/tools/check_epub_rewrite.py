#!/usr/bin/env python3
"""Checks EPUBs rewritten by epub_rewrite with the field's own tools.

    check_epub_rewrite.py CHECK EPUB_REWRITE FIXTURES WORK

CHECK is one of epubcheck, ebook-meta, zip, xmllint, golden. A check whose
tool is missing is skipped: the script prints why and exits with 77.
"""
import json
import os
import shutil
import subprocess
import sys
import zipfile

SKIP = 77
check, tool, fixtures, work = sys.argv[1:5]
media = os.path.join(fixtures, "media")
os.makedirs(work, exist_ok=True)
failures = []

CHANGES = {
    "title": "Salt & Rust",
    "creators": [{"name": "Mara Quill", "roles": ["aut"], "fileAs": "Quill, Mara"},
                 {"name": "Tom Reed", "roles": ["trl"]}],
    "publisher": "Harbour Press",
    "series": [{"name": "Tide Books", "position": 4}],
}
PUBLISHER = {"publisher": "Harbour Press"}
TIME = "1715000000000"  # 2024-05-06T12:53:20Z


def rewrite(source, name, changes=None, epub3=False, cover=None, zone="UTC"):
    """Runs epub_rewrite on a fixture; returns (output path, printed lines)."""
    out = os.path.join(work, name)
    if os.path.exists(out):
        os.remove(out)
    args = [tool, os.path.join(media, source), out]
    if changes is not None:
        path = os.path.join(work, name + ".json")
        with open(path, "w") as f:
            json.dump(changes, f)
        args += ["--changes", path]
    if cover:
        args += ["--cover", *cover]
    if epub3:
        args += ["--epub3", TIME]
    env = dict(os.environ, TZ=zone)
    run = subprocess.run(args, capture_output=True, text=True, env=env)
    if run.returncode != 0:
        failures.append(f"{name}: epub_rewrite failed: {run.stderr.strip()}")
    return out, run.stdout.splitlines()


def need(program):
    if shutil.which(program) is None:
        print(f"skipped: {program} is not installed (tools/setup --tests installs it)")
        sys.exit(SKIP)


def part(path, name):
    with zipfile.ZipFile(path) as z:
        return z.read(name)


PNG = os.path.join(fixtures, "images", "gray.png")

if check == "epubcheck":
    need("java")
    if not os.path.exists("/usr/bin/epubcheck"):
        print("skipped: epubcheck is not installed (tools/setup --tests installs it)")
        sys.exit(SKIP)
    cases = [
        ("publisher change", rewrite("salt-epub2.epub", "publisher.epub", PUBLISHER), "2.0.1"),
        ("upgrade", rewrite("salt-epub2.epub", "upgraded.epub", epub3=True), "3.2"),
        ("upgrade and changes", rewrite("salt-epub2.epub", "upgraded-changed.epub", CHANGES, epub3=True), "3.2"),
        ("creators without an opf binding", rewrite("salt-unbound-opf.epub", "unbound.epub", CHANGES), "2.0.1"),
        ("a new PNG cover, upgraded", rewrite("salt-jpeg-cover.epub", "cover.epub", {}, True, (PNG, "image/png")), "3.2"),
        ("mimetype late and deflated", rewrite("salt-mimetype-late.epub", "late.epub", PUBLISHER), "2.0.1"),
        ("an EPUB 3 book changed", rewrite("lantern-epub3.epub", "lantern.epub", CHANGES), "3.2"),
        ("a quoted manifest attribute, upgraded", rewrite("salt-quoted.epub", "quoted.epub", {}, True), "3.2"),
        # Remote resources are refused by EPUB 3 itself (RSC-006); the
        # properties they need must still be declared.
        ("remote resources, upgraded", rewrite("salt-resources.epub", "resources.epub", {}, True), "3.2"),
    ]
    for what, (path, _), version in cases:
        run = subprocess.run(["java", "-jar", "/usr/bin/epubcheck", path], capture_output=True, text=True)
        text = run.stdout + run.stderr
        if f"Validating using EPUB version {version} rules" not in text:
            failures.append(f"{what}: not validated as EPUB {version}:\n{text}")
        problems = [line for line in text.splitlines() if line.startswith(("ERROR(", "FATAL("))]
        if what.startswith("remote resources"):
            problems = [line for line in problems if not line.startswith("ERROR(RSC-006)")]
        if problems:
            failures.append(f"{what}: epubcheck reports problems:\n{text}")

elif check == "ebook-meta":
    need("ebook-meta")

    def meta_fields(path):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        text = subprocess.run(["ebook-meta", path], capture_output=True, text=True, env=env).stdout
        fields = {}
        for line in text.splitlines():
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
        return fields, text

    for what, (path, _) in [
        ("upgraded", rewrite("salt-epub2.epub", "meta-upgraded.epub", CHANGES, epub3=True)),
        ("EPUB 3", rewrite("lantern-epub3.epub", "meta-epub3.epub", CHANGES)),
    ]:
        fields, text = meta_fields(path)
        expected = {"Title": "Salt & Rust", "Publisher": "Harbour Press", "Series": "Tide Books #4"}
        for key, value in expected.items():
            if fields.get(key) != value:
                failures.append(f"{what}: {key} is {fields.get(key)!r}, not {value!r}:\n{text}")
        if not fields.get("Author(s)", "").startswith("Mara Quill [Quill, Mara]"):
            failures.append(f"{what}: authors are {fields.get('Author(s)')!r}:\n{text}")

    # A book that another program gave its own series and sort-title metas:
    # a new series and title leave neither the old series nor the old sort.
    old_metas = os.path.join(work, "old-metas.epub")
    with zipfile.ZipFile(os.path.join(media, "salt-epub2.epub")) as source, \
            zipfile.ZipFile(old_metas, "w") as copy:
        for info in source.infolist():
            data = source.read(info.filename)
            if info.filename == "content.opf":
                data = data.replace(b'<meta name="calibre:series" content="Harbour Lights"/>',
                                    b'<meta name="calibre:series" content="Old Series"/>'
                                    b'<meta name="calibre:title_sort" content="Old Sort"/>')
            copy.writestr(info, data)
    fields, text = meta_fields(old_metas)
    if (fields.get("Series"), fields.get("Title sort")) != ("Old Series #3", "Old Sort"):
        failures.append(f"the copy with old metas reads otherwise:\n{text}")
    renamed = {"title": "New Title", "series": [{"name": "New Series", "position": 1}]}
    for what, (path, _), series in [
        ("EPUB 2 with old metas", rewrite(old_metas, "meta-old-metas.epub", renamed), None),
        ("upgraded with old metas", rewrite(old_metas, "meta-old-metas-upgraded.epub", renamed, epub3=True),
         "New Series #1"),
    ]:
        fields, text = meta_fields(path)
        if fields.get("Title") != "New Title" or fields.get("Series") != series or \
                fields.get("Title sort") not in (None, "New Title"):
            failures.append(f"{what}: reads as title {fields.get('Title')!r}, sort {fields.get('Title sort')!r}, "
                            f"series {fields.get('Series')!r}:\n{text}")

elif check == "zip":
    for source, package in [("salt-epub2.epub", "content.opf"), ("salt-zone-gap.epub", "content.opf"),
                            ("salt-mimetype-late.epub", "content.opf"), ("lantern-epub3.epub", "content.opf")]:
        outputs = []
        for zone in ("UTC", "Europe/Berlin", "America/Los_Angeles"):
            path, _ = rewrite(source, f"zone-{zone.replace('/', '-')}-{source}", CHANGES, epub3=True, zone=zone)
            with open(path, "rb") as f:
                outputs.append(f.read())
        if len(set(outputs)) != 1:
            failures.append(f"{source}: the output differs between time zones")
        path = os.path.join(work, f"zone-Europe-Berlin-{source}")
        with zipfile.ZipFile(os.path.join(media, source)) as before, zipfile.ZipFile(path) as after:
            infos = after.infolist()
            if infos[0].filename != "mimetype" or infos[0].compress_type != zipfile.ZIP_STORED or infos[0].extra:
                failures.append(f"{source}: mimetype is not first, stored and without extra field")
            if after.read("mimetype") != b"application/epub+zip":
                failures.append(f"{source}: wrong mimetype")
            old = {i.filename: i for i in before.infolist()}
            raw_before = open(os.path.join(media, source), "rb").read()
            raw_after = outputs[1]

            def raw(data, info):
                start = info.header_offset + 30 + int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little") \
                    + int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
                return data[start:start + info.compress_size]

            for info in infos[1:]:
                if info.filename == package or info.filename not in old:
                    if (info.compress_type, info.date_time, info.external_attr >> 16) != (0, (1980, 1, 1, 0, 0, 0), 0o100644):
                        failures.append(f"{source}: {info.filename} is not stored at 1980-01-01 with mode 0644")
                    continue
                o = old[info.filename]
                if (raw(raw_after, info), info.CRC, info.date_time, info.extra, info.compress_type) != \
                        (raw(raw_before, o), o.CRC, o.date_time, o.extra, o.compress_type):
                    failures.append(f"{source}: {info.filename} changed")
            if source == "salt-zone-gap.epub" and after.getinfo("stylesheet.css").date_time != (2023, 3, 26, 2, 30, 10):
                failures.append(f"{source}: the entry stamped in the zone gap moved to {after.getinfo('stylesheet.css').date_time}")
            if after.testzip() is not None:
                failures.append(f"{source}: a CRC does not match")

elif check == "xmllint":
    need("xmllint")
    for source in ("salt-epub2.epub", "salt-quoted.epub", "salt-resources.epub", "salt-unbound-opf.epub"):
        path, _ = rewrite(source, "lint-" + source, CHANGES, epub3=True)
        for name in ("content.opf", "nav.xhtml"):
            target = os.path.join(work, f"lint-{source}-{name}")
            with open(target, "wb") as f:
                f.write(part(path, name))
            run = subprocess.run(["xmllint", "--noout", target], capture_output=True, text=True)
            if run.returncode != 0:
                failures.append(f"{source} {name}: {run.stderr}")

elif check == "golden":
    golden = os.path.join(fixtures, "epub_rewrite")
    update = os.environ.get("QUELP_UPDATE_GOLDEN") == "1"
    path, _ = rewrite("salt-epub2.epub", "golden-upgraded.epub", epub3=True)
    publisher, _ = rewrite("salt-epub2.epub", "golden-publisher.epub", PUBLISHER)
    resources, _ = rewrite("salt-resources.epub", "golden-resources.epub", epub3=True)
    for name, data in [("salt-epub2-upgraded.opf", part(path, "content.opf")),
                       ("salt-epub2-nav.xhtml", part(path, "nav.xhtml")),
                       ("salt-epub2-publisher.opf", part(publisher, "content.opf")),
                       ("salt-resources-upgraded.opf", part(resources, "content.opf"))]:
        target = os.path.join(golden, name)
        if update:
            with open(target, "wb") as f:
                f.write(data)
        elif open(target, "rb").read() != data:
            failures.append(f"{name} differs from the golden file; QUELP_UPDATE_GOLDEN=1 rewrites it")
    # The skip reasons and their order.
    for source, expected in [("salt-fixed-layout.epub", ["skipped epub3 2", "unchanged"]),
                             ("salt-no-ncx.epub", ["skipped epub3 1", "unchanged"]),
                             ("lantern-epub3.epub", ["skipped epub3 0", "unchanged"])]:
        _, lines = rewrite(source, "skip-" + source, epub3=True)
        if lines != expected:
            failures.append(f"{source}: printed {lines}, not {expected}")
else:
    print(f"unknown check {check}")
    sys.exit(2)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
