#include "setutility.h"

namespace vendraset {

// The usage table; PrintUsage stops at the empty entry.
const char* const kUsageLines[] = {
    "\nUsage: vendraset ",
    "\n",
    "\nOptions (No space between switch and parameter):",
    "\n",
    "\n   -v              Print Vendra framework version.",
    "\n   -p              Print parameters.",
    "\n   -o              Print MIB modules handled by Vendra.",
    "\n   -c              Print clients connected to Vendra.",
    "\n   -e oid          Print table entries.",
    "\n   -t oid          Print table entries with leafs.",
    "\n   -a oid -i oid   Add table entry [a - table entry oid, i - instance oid].",
    "\n   -r oid -i oid   Remove table entry [r - table entry oid, i - instance oid].",
    "\n   -w module_id    Load module.",
    "\n   -s oid          Object identifier.",
    "\n   -m type value   Value (-s must be specified).",
    "\n                   Types: o octets, i integer, d oid, u unsigned integer",
    "\n                          g gauge, t timeticks, c counter, a IP address, ",
    "\n                          p NSAP address, b bits, q opaque, n null.",
    "\n",
    "\nExamples: ",
    "\n",
    "\nvendraset -i -c",
    "\nvendraset -e1.3.6.1.4.1.32473.99.1",
    "\nvendraset -t1.3.6.1.4.1.32473.99.1",
    "\nvendraset -a1.3.6.1.4.1.32473.99.1 -i120",
    "\nvendraset -r1.3.6.1.4.1.32473.99.1 -i120",
    "\nvendraset -s1.3.6.1.4.1.32473.99.1.4 -mi2",
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerControl -mi2",
    "\nvendraset -s1.3.6.1.4.1.32473.99.1.9.1.2.50 -mo\"Some octets\"",
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerFreqDescr.50 -mo\"Some octets\"",
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerFreqEntry.2.50 -mo\"Some octets\"",
    "\n",
    "\nUse 'vendraset > file' or 'vendraset | more' when output is larger than screen.",
    "\n",
    "",
};

}  // namespace vendraset
