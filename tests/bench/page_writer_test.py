"""The benchmarks page writer: figures read from outputs with extra lines,
each set beside its goal, plot data kept whole."""
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
spec = importlib.util.spec_from_file_location("bench_all", sys.argv.pop(1))
page = importlib.util.module_from_spec(spec)
spec.loader.exec_module(page)


def run(name, out):
    return page.Run(name, f"SIZE_MB=8 bench/run {name}", out, "2026-01-01 00:00 UTC", "1.00", "2.00")


def rows_of(name, out):
    """The summary rows (without the header) as lists of cells."""
    table = page.summary([run(name, out)])[2:]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in table]


class SummaryTest(unittest.TestCase):
    def test_each_goal_is_met_or_missed_by_its_figures(self):
        # (benchmark, output, [(goal text part, ratio, met)])
        cases = [
            ("verify", "RESULT name=verify ours=0.500 ref=1.050 ratio=2.100 cpu_ours=1 cpu_ref=1",
             [("2.0× md5sum", "2.10", "yes")]),
            ("verify", "RESULT name=verify ours=0.500 ref=0.935 ratio=1.870",
             [("2.0× md5sum", "1.87", "**no**")]),
            ("apply", "RESULT name=apply-lbzip2 ours=2.0 ref=1.9 ratio=0.950\n"
                      "RESULT name=apply ours=2.0 ref=3.0 ratio=1.500",
             [("0.9× lbzip2", "0.95", "yes"), ("1.6× bzip2 -dc", "1.50", "**no**")]),
            ("download", "RESULT name=download ours=1.00 ref=1.40 ratio=1.40 ours_state15=1.05 "
                         "ratio_state15=1.33 ratio_curl_state15=1.05 peak_mib=40.0 peak_mib_aria2c=21.5",
             [("1.3× aria2c", "1.33", "yes"), ("1.1× curl", "1.05", "**no**"), ("2× aria2c", "0.54", "yes")]),
            ("download", "RESULT name=download ours=1.00 ref=nan ratio=nan ours_state15=1.05 "
                         "ratio_state15=nan ratio_curl_state15=1.20 peak_mib=197.0 peak_mib_aria2c=0.0",
             [("1.1× curl", "1.20", "yes")]),
            ("resume", "RESULT name=resume ours=1.300 ref=1.000 ratio=0.769",
             [("1.2×", "0.77", "**no**")]),
            ("swarm", "RESULT name=swarm ours=0.950 ref=0.80 ratio=1.19 first=10 last=17 last_over_first=1.70 "
                      "leechers=8\nRESULT name=flash ours=1.20 ref=8.00 ratio=6.67\n"
                      "RESULT name=link ours=40.0 ref=200.0 ratio=0.20",
             [("0.90 (8 leechers)", "1.19", "yes"), ("1.5× of the first", "1.70", "**no**"),
              ("1.5× the task", "6.67", "yes"), ("0.5× curl", "0.20", "**no**")]),
            ("patchday", "RESULT name=patchday n=8 ours=41.59 ref=26.34 ratio=1.58 cdn_over_f=2.454 share=0.825\n"
                         "RESULT name=patchday n=32 ours=48.00 ref=38.10 ratio=1.26 cdn_over_f=1.5 share=0.9\n"
                         "RESULT name=patchday n=100 ours=78.00 ref=59.50 ratio=1.31 cdn_over_f=1.5 share=0.9\n"
                         "RESULT name=patchday-curve n=8 ours=80.10 cdn_over_f=1.2 share=0.9",
             [("8 players: last ≤ 1.25× T_min", "1.58", "**no**"), ("32 players: last ≤ 1.3× T_min", "1.26", "yes"),
              ("100 players: last ≤ 1.3× T_min", "1.31", "**no**"), ("over a curve", "—", "—")]),
            ("make", "RESULT name=something-new ours=1 ref=2 ratio=2.0", [("something-new", "2.0", "—")]),
            ("tracker", "RESULT name=tracker ours=150000 ref=200000 ratio_memory=0.750 ratio_redis=na p99_ms=0.850 "
                        "bytes_per_member=240.5 members=1010000 half_rate=75000",
             [("memory store ≥ 0.6×", "0.75", "yes"), ("Redis store ≥ 0.25×", "—", "—"),
              ("p99 answer time < 2 ms", "—", "yes"), ("≤ 200 bytes per member", "—", "**no**")]),
            ("tracker", "RESULT name=tracker ours=100000 ref=200000 ratio_memory=0.500 ratio_redis=0.300 p99_ms=2.5 "
                        "bytes_per_member=180 ours_per_cpu_second=70000 ref_per_cpu_second=280000 ratio_memory_cpu=0.250",
             [("memory store ≥ 0.6×", "0.50", "**no**"), ("Redis store ≥ 0.25×", "0.30", "yes"),
              ("per CPU second", "0.25", "**no**"),
              ("p99 answer time < 2 ms", "—", "**no**"), ("≤ 200 bytes per member", "—", "yes")]),
        ]
        for name, result, expected in cases:
            with self.subTest(name=name, result=result):
                out = f"building 8 MB of files ...\nround 1: x=1 y=2\n{result}\nload average: 1 2 3\n"
                rows = rows_of(name, out)
                self.assertEqual(len(rows), len(expected), rows)
                for row, (goal, ratio, met) in zip(rows, expected):
                    self.assertIn(goal, row[0])
                    self.assertEqual((row[2], row[3]), (ratio, met))
                    self.assertEqual(row[4], "1.00 → 2.00")
                    self.assertEqual(row[5], f"`SIZE_MB=8 bench/run {name}`")

    def test_a_tracker_figure_at_the_generators_limit_says_so(self):
        out = ("RESULT name=tracker ours=160000 ref=170000 ratio_memory=0.941 ratio_redis=0.275 p99_ms=3.3 "
               "echo_p99_at_half_ms=0.808 half_rate=80000 ref_at_generator_limit=1 ours_at_generator_limit=0\n")
        rows = rows_of("tracker", out)
        memory, redis, p99 = rows[0][1], rows[1][1], rows[2][1]
        self.assertEqual(memory, "ours 160000 a second, echo 170000 a second (the generator's limit: at least that)")
        self.assertEqual(redis, "echo 170000 a second (the generator's limit: at least that)")
        self.assertEqual(p99, "3.300 ms at 80000 a second (the echo server's own there: 0.808 ms)")

    def test_lines_that_only_look_like_results_are_not_read(self):
        out = ("note: RESULT name=verify ratio=9 is what we hope for\n"
               "RESULTS name=verify ratio=9\n"
               "RESULT name=verify ours=1 ref=1.5 ratio=1.500 extra words without equals\n")
        rows = rows_of("verify", out)
        self.assertEqual([(r[2], r[3]) for r in rows], [("1.50", "**no**")])

    def test_a_run_without_result_or_with_a_failure_is_a_missed_goal(self):
        cases = [("verify", "nginx did not start\n", "no RESULT line"),
                 ("resume", "RESULT name=resume ours=1 ref=1 ratio=1.0\n\n(exit status 1)\n", "exit status 1")]
        for name, out, text in cases:
            with self.subTest(name=name):
                rows = rows_of(name, out)
                self.assertTrue(any(text in r[0] and r[3] == "**no**" for r in rows), rows)

    def test_apply_peak_memory_is_checked_against_its_limit(self):
        for peak, met in (("60.0", "yes"), ("70.5", "**no**")):
            with self.subTest(peak=peak):
                out = (f"peak memory of apply: {peak} MiB; largest section + 64 MiB = 66.4 MiB (met)\n"
                       "RESULT name=apply ours=1 ref=2 ratio=2.000\n")
                rows = rows_of("apply", out)
                self.assertEqual(rows[-1][3], met, rows)
                self.assertIn(f"{peak} MiB", rows[-1][1])


class PointsTest(unittest.TestCase):
    def test_sweep_and_swarm_points_are_read_among_other_lines(self):
        out = ("building a 8 MiB file ...\n"
               "SWEEP kind=threads value=1 ours_s=0.42 ours_mbs=80.1 aria2c_mbs=52.9 load=11.07\n"
               "swarm: leech0 complete at 5.36s\n"
               "SWEEP kind=block value=256 ours_mbs=83.5 new_field=7\n"
               "SWARM leechers=2 share=0.422 first=5.25 mean=5.31 last=5.36\n")
        r = run("sweep", out)
        points = r.lines("SWEEP")
        self.assertEqual([(p["kind"], p["value"]) for p in points], [("threads", "1"), ("block", "256")])
        self.assertEqual(page.number(points[0], "aria2c_mbs"), 52.9)
        self.assertIsNone(page.number(points[1], "aria2c_mbs"))
        self.assertEqual(r.lines("SWARM"), [{"leechers": "2", "share": "0.422", "first": "5.25", "mean": "5.31",
                                             "last": "5.36"}])
        self.assertIsNone(page.number({"x": "nan"}, "x"))

    def test_patchday_plots_the_flash_cases_only(self):
        out = ("RUN n=8 arrival=flash run=1 last=41.00\n"
               "PATCHDAY n=8 arrival=flash runs=3 first=40.1 last=41.59 t_min=26.34 no_peers=134.22\n"
               "PATCHDAY n=8 arrival=curve runs=3 first=2.0 last=90.00 no_peers=134.22\n"
               "PATCHDAY n=32 arrival=flash runs=3 first=45.0 last=50.00 t_min=38.10 no_peers=536.87\n")
        self.assertEqual(page.patchday_rows(run("patchday", out)),
                         [(8, 41.59, 26.34, 134.22), (32, 50.0, 38.1, 536.87)])


class PageTest(unittest.TestCase):
    def test_a_page_written_midway_names_the_runs_not_run(self):
        folder = tempfile.mkdtemp()
        try:
            page.DOCS, page.PLOTS = folder, folder
            done = [run("verify", "extra line\nRESULT name=verify ours=1.0 ref=2.1 ratio=2.100\n")]
            header = ("2026-01-01 00:00 UTC", "2 cores", "0.1 0.2 0.3")
            for left, incomplete in (([("swarm", {"SIZE_MB": "256"})], True), ([], False)):
                with self.subTest(left=left):
                    page.write_page(done, header, left)
                    with open(os.path.join(folder, "benchmarks.md")) as f:
                        text = f.read()
                    self.assertEqual("not run (still going, or cut short): `swarm` (256 MB)" in text, incomplete)
                    self.assertIn("| verify ≥ 2.0× md5sum | ours 1.0 s, md5sum 2.1 s | 2.10 | yes |", text)
                    self.assertIn("extra line", text)  # every run's whole output
        finally:
            shutil.rmtree(folder)


    def test_runs_read_back_from_a_page_are_the_runs_written_and_others_are_kept(self):
        folder = tempfile.mkdtemp()
        try:
            page.DOCS, page.PLOTS = folder, folder
            written = [page.Run("verify", "SIZE_MB=8 bench/run verify", "a line\nRESULT name=verify ours=1.0 ref=2.1 "
                                "ratio=2.100\n", "2026-01-01 00:00 UTC", "1.00", "2.00", {"SIZE_MB": "8"}),
                       page.Run("swarm", "SIZE_MB=256 LEECHERS='2 4 8' bench/run swarm", "RESULT name=link ours=1 "
                                "ref=2 ratio=0.5\n", "2026-01-02 00:00 UTC", "3.00", "4.00",
                                {"SIZE_MB": "256", "LEECHERS": "2 4 8"})]
            written[1].machine = "4 cores, elsewhere"
            page.write_page(written, ("2026-01-03 00:00 UTC", "2 cores", "0.1 0.2 0.3", 1), [])
            with open(os.path.join(folder, "benchmarks.md")) as f:
                back = page.runs_of_page(f.read())
            # A run without a machine of its own ran on the page's.
            written[0].machine = "2 cores"
            self.assertEqual([(r.name, r.command, r.out, r.date, r.load, r.env, r.machine) for r in back],
                             [(r.name, r.command, r.out, r.date, r.load, r.env, r.machine) for r in written])
            with open(os.path.join(folder, "benchmarks.md")) as f:
                self.assertIn("Kept from the page before: 1 runs", f.read())
            # Asked to keep the others, a run of swarm again keeps verify only.
            for keep, names in (("1", ["verify"]), ("", [])):
                with self.subTest(keep=keep):
                    os.environ["KEEP_OTHERS"] = keep
                    self.assertEqual([r.name for r in page.kept_runs({"swarm"})], names)
        finally:
            os.environ.pop("KEEP_OTHERS", None)
            shutil.rmtree(folder)


@unittest.skipIf(shutil.which("gnuplot") is None, "gnuplot is not installed")
class PlotTest(unittest.TestCase):
    def test_a_plot_is_a_png_with_its_data_missing_points_included(self):
        folder = tempfile.mkdtemp()
        try:
            page.PLOTS = folder
            self.assertTrue(page.plot("t", "title", "threads", "MB/s", [(1, 80.1, None), (4, 120.0, 90.5)],
                                      ["ours", "aria2c"], logx=True))
            with open(os.path.join(folder, "t.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            with open(os.path.join(folder, "t.dat")) as f:
                self.assertEqual(f.read().splitlines()[1:], ["1 80.1 NaN", "4 120.0 90.5"])
            self.assertFalse(page.plot("empty", "title", "x", "y", [], ["ours"]))
            # Sizes as the settings give them (text) are plotted as numbers.
            self.assertTrue(page.plot("sizes", "title", "MB", "s", [("16", 1.0), ("32", 2.5)], ["ours"]))
            # A plot gnuplot refuses costs its figure only.
            self.assertFalse(page.plot("bad'name", "title", "x", "y", [(1, 1.0)], ["ours"]))
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
