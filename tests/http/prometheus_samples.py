#!/usr/bin/python3
# Reads a Prometheus text exposition on standard input with the
# prometheus_client package's own parser and prints every sample as
# "TYPE NAME{label="value",...} VALUE", labels sorted, one per line; a
# parse error exits with status 1 and the parser's message.
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for s in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
            value = int(s.value) if float(s.value).is_integer() else s.value
            print("%s %s{%s} %s" % (family.type, s.name, labels, value))
except Exception as e:  # the parser raises ValueError and friends
    print("parse error: %s" % e, file=sys.stderr)
    sys.exit(1)
