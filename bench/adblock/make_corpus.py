#!/usr/bin/env python3
"""Builds the request corpus of the list benchmarks.

Requests to hosts that the lists name (taken from their "||host^" rules) are
mixed with requests of ordinary pages, about one list host in seven requests.
Each line: URL, TAB, referring page, TAB, request type (for the reference).
The corpus is the same on every run (fixed seed).
"""
import random
import re
import sys

ORDINARY_SITES = [
    "wikipedia.org", "github.com", "stackoverflow.com", "debian.org", "python.org", "mozilla.org",
    "kernel.org", "bbc.co.uk", "theguardian.com", "nytimes.com", "lemonde.fr", "spiegel.de",
    "elpais.com", "corriere.it", "nos.nl", "yle.fi", "nrk.no", "svt.se", "abc.net.au", "cbc.ca",
    "reuters.com", "apnews.com", "arstechnica.com", "lwn.net", "slashdot.org", "imdb.com",
    "booking.com", "ikea.com", "wikimedia.org", "openstreetmap.org", "gnu.org", "apache.org",
    "postgresql.org", "sqlite.org", "rust-lang.org", "golang.org", "nodejs.org", "w3.org",
    "ietf.org", "archive.org", "gutenberg.org", "nasa.gov", "europa.eu", "gov.uk", "bund.de",
    "service-public.fr", "rijksoverheid.nl", "admin.ch", "canada.ca", "usa.gov", "weather.gov",
    "example-shop.co.uk", "recipes-daily.net", "city-news.org", "travel-notes.info", "uni-example.edu",
]
SUBDOMAINS = ["www", "www", "www", "static", "cdn", "img", "media", "assets", "en", "news"]
WORDS = ["index", "article", "news", "2024", "world", "sport", "local", "story", "main", "app", "bundle",
         "vendor", "style", "theme", "logo", "photo", "gallery", "video", "player", "search", "user",
         "profile", "login", "help", "about", "contact", "feed", "comments", "page", "view", "item",
         "product", "cart", "category", "tag", "archive", "docs", "api", "v2", "data", "config", "fonts"]
EXTENSIONS = [("", "document"), (".html", "document"), (".js", "script"), (".js", "script"),
              (".css", "stylesheet"), (".png", "image"), (".jpg", "image"), (".gif", "image"),
              ("", "xmlhttprequest"), (".json", "xmlhttprequest"), (".woff2", "font"), (".svg", "image")]
HOST_RULE = re.compile(r"^\|\|([a-z0-9][a-z0-9.-]*\.[a-z]{2,})\^(\$.*)?$")


def list_hosts(paths):
    hosts = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = HOST_RULE.match(line.strip())
                if m:
                    hosts.append(m.group(1))
    return sorted(set(hosts))


def random_path(rng):
    depth = rng.randint(0, 4)
    parts = [rng.choice(WORDS) for _ in range(depth)]
    ext, kind = rng.choice(EXTENSIONS)
    name = rng.choice(WORDS) + (str(rng.randint(1, 999)) if rng.random() < 0.4 else "") + ext
    path = "/" + "/".join(parts + [name])
    if rng.random() < 0.35:
        path += "?" + "&".join("%s=%s" % (rng.choice(WORDS), rng.randint(0, 99999))
                               for _ in range(rng.randint(1, 4)))
    return path, kind


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: make_corpus.py <output.tsv> <count> <list.txt>...")
    out, count, lists = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    rng = random.Random(20240611)
    hosts = list_hosts(lists)
    with open(out, "w", encoding="utf-8") as f:
        for i in range(count):
            site = rng.choice(ORDINARY_SITES)
            referer = "https://www.%s/%s" % (site, rng.choice(WORDS))
            path, kind = random_path(rng)
            if i % 7 == 3 and hosts:
                host = rng.choice(hosts)
                if rng.random() < 0.5:
                    host = rng.choice(["www", "cdn", "static", "t", "pixel"]) + "." + host
            else:
                host = rng.choice(SUBDOMAINS) + "." + site
            f.write("https://%s%s\t%s\t%s\n" % (host, path, referer, kind))


if __name__ == "__main__":
    main()
