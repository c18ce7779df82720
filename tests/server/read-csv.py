#!/usr/bin/env python3
"""Reads a CSV file with Python's csv module (UTF-8, the RFC 4180 dialect, strict) and prints
each row as the hexadecimal UTF-8 bytes of its fields, separated by single spaces, one row a
line: what the tests compare with the database."""
import csv
import sys

with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.reader(f, strict=True):
        print(" ".join(field.encode("utf-8").hex() for field in row))
