"""What the benches print: one table of figures, and the percentiles in it."""


def percentile(values, p):
    """The value at percentile `p` (0 to 100) of a non-empty list."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def print_table(rows, min_width=8):
    """Prints rows (dicts with the same keys, in column order) as a table:
    texts and integers as they are, other numbers to four digits, NaN as
    "-"."""
    columns = list(rows[0])
    widths = [max(len(col), min_width) for col in columns]
    print(" | ".join(col.ljust(w) for col, w in zip(columns, widths)))
    print("-+-".join("-" * w for w in widths))
    for row in rows:
        cells = []
        for col, w in zip(columns, widths):
            v = row[col]
            cells.append((str(v) if isinstance(v, (str, int)) else ("-" if v != v else f"{v:.4g}")).ljust(w))
        print(" | ".join(cells))
