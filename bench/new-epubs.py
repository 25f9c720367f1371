#!/usr/bin/env python3
"""new-epubs.py SYNTHLIB_DIR OUT SINGLES BATCHES BATCH_SIZE [--seed S]

EPUBs of books that are not in the synthetic library, for timing imports: OUT/single/NNNNNN.epub
(SINGLES files, one book each) and OUT/batch-KKK/NNNNNN.epub (BATCHES folders of BATCH_SIZE files).
The books come from the shared generator's catalogue with another seed (1000 + S) and carry a
title of their own ("New Arrival K: ..."), so neither program takes one for a book it already
has. Writes OUT/single.txt (one file a line) and OUT/batches.txt (one folder a line).
The same bytes for the same arguments.
"""
import argparse
import os
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("synthlib_dir")
    p.add_argument("out")
    p.add_argument("singles", type=int)
    p.add_argument("batches", type=int)
    p.add_argument("batch_size", type=int)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    sys.path.insert(0, a.synthlib_dir)
    import synthlib

    seed = 1000 + a.seed
    total = a.singles + a.batches * a.batch_size
    books = synthlib.catalogue(total, seed)
    for k, book in enumerate(books):
        book["title"] = "New Arrival %d: %s" % (k + 1, book["title"])
    os.makedirs(a.out, exist_ok=True)
    singles, batches = [], []

    def write(folder, book):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%06d.epub" % book["index"])
        with open(path, "wb") as f:
            f.write(synthlib.build_epub(book, seed).data)
        return path

    for book in books[:a.singles]:
        singles.append(write(os.path.join(a.out, "single"), book))
    rest = books[a.singles:]
    for b in range(a.batches):
        folder = os.path.join(a.out, "batch-%03d" % (b + 1))
        for book in rest[b * a.batch_size:(b + 1) * a.batch_size]:
            write(folder, book)
        batches.append(folder)
    with open(os.path.join(a.out, "single.txt"), "w") as f:
        f.writelines(s + "\n" for s in singles)
    with open(os.path.join(a.out, "batches.txt"), "w") as f:
        f.writelines(s + "\n" for s in batches)


if __name__ == "__main__":
    main()
