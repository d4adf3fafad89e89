#!/usr/bin/python3
"""Generates the two constant tables of the built-in DICOM data dictionary and
the header of its tag constants.

Reads the data element registry that python3-pydicom ships
(pydicom._dicom_dict: DicomDictionary, RepeatersDictionary), cuts it down to
the registry edition this server's dictionary follows, and writes

  src/dicom/dictionary/detail/DictionaryTable1.cpp   groups 0008 to 0070
  src/dicom/dictionary/detail/DictionaryTable2.cpp   groups 0072 to FFFC, the
                                                     file meta group 0002, the
                                                     directory group 0004, the
                                                     command group 0000 and the
                                                     repeating groups
  src/dicom/dictionary/detail/DictionaryKeywords.cpp the registry keyword of
                                                     every tag constant but the
                                                     server's own, in the order
                                                     of the keyword look-up
  src/dicom/dictionary/Tags.h                        one tag constant per registry
                                                     keyword of both tables, and
                                                     the item and delimitation
                                                     tags, and the server's own
                                                     private tag (tags::PatientID)
  tools/dicom_dictionary_report.md                   every row left out or changed,
                                                     and the comparison with
                                                     DCMTK's dicom.dic

Run it with Debian's /usr/bin/python3 (another python3 on PATH may not see
python3-pydicom):

  /usr/bin/python3 tools/gen_dicom_dictionary.py           rewrite the files
  /usr/bin/python3 tools/gen_dicom_dictionary.py --check   regenerate into a
      temporary folder, compare with the committed files, print the counts;
      exit status 1 on any difference

The packaged registry is of a newer edition than ours. The rows are turned
into entries by these steps, in order:

1. Column rules. VR: the first of a choice ("US or SS" gives US, "OB or OW"
   gives OB). VM: the upper bound ("1-3" gives 3), -1 for an open range
   ("1-n", "2-2n"), the last of two joined by "or". Repeating groups: the
   source image IDs (0020,31xx) are one repeating entry under (0020,3100);
   (0028,08x0) to (0028,08x8) are plain entries under x = 0; (0028,04x0) to
   (0028,04x3) have none; (1000,xxx0) to (1000,xxx5) and (1010,xxxx) are plain
   entries under element 0000 to 0005 and 0000; the curve, overlay and
   variable pixel data groups 50xx, 60xx and 7Fxx are repeating entries under
   group 5000, 6000 and 7F00. No item or delimitation tags, no group length
   outside groups 0000 and 0002, no retired command fields.
2. Edition markers. No attribute of the VRs OV, SV and UV (the server has no
   such VR); none of the multi-energy CT attributes (0018,9361) to
   (0018,93FF); per group nothing after the last entry of our edition; only
   the groups our edition covers (so not 0016, 0034 and 006A).
3. The exact key lists of the second table (KEYS_* below).
4. The rows of the remaining groups that are newer than our edition
   (NEWER_ROWS below).
5. Where the packaged edition names, types, counts or retires a row
   differently from ours, ours holds (the *_OVERRIDES below).

The expected counts of our edition are checked before anything is written.
"""

import argparse
import difflib
import os
import re
import shutil
import sys
import tempfile
from collections import Counter

try:
    import pydicom
    from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary
except ImportError:  # pragma: no cover
    sys.exit("gen_dicom_dictionary: python3-pydicom is missing; run it with /usr/bin/python3")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DCMTK_DIC = "/usr/share/libdcmtk17/dicom.dic"
OUT_TABLE1 = "src/dicom/dictionary/detail/DictionaryTable1.cpp"
OUT_TABLE2 = "src/dicom/dictionary/detail/DictionaryTable2.cpp"
OUT_REPORT = "tools/dicom_dictionary_report.md"
OUT_TAGS = "src/dicom/dictionary/Tags.h"
OUT_KEYWORDS = "src/dicom/dictionary/detail/DictionaryKeywords.cpp"

# ---------------------------------------------------------------------------
# Our edition, groups 0008 to 0070.

# Entries (retired entries) per group, the repeating entry (0020,3100)
# included in group 0020.
GROUP_COUNTS_1 = {
    0x0008: (214, 32), 0x0010: (76, 3), 0x0012: (24, 0), 0x0014: (192, 3),
    0x0018: (805, 28), 0x0020: (122, 30), 0x0022: (163, 4), 0x0024: (101, 0),
    0x0028: (242, 61), 0x0032: (27, 20), 0x0038: (30, 11), 0x003A: (38, 0),
    0x0040: (317, 92), 0x0042: (5, 0), 0x0044: (25, 0), 0x0046: (79, 0),
    0x0048: (31, 0), 0x0050: (16, 0), 0x0052: (26, 0), 0x0054: (81, 2),
    0x0060: (7, 0), 0x0062: (20, 0), 0x0064: (8, 0), 0x0066: (67, 4),
    0x0068: (70, 0), 0x0070: (187, 5),
}
VR_COUNTS_1 = {
    "SQ": 718, "CS": 467, "DS": 266, "LO": 241, "US": 219, "FD": 209, "FL": 202,
    "IS": 116, "SH": 68, "UL": 60, "UI": 57, "ST": 55, "DA": 42, "TM": 41,
    "DT": 37, "LT": 33, "PN": 24, "UT": 19, "OW": 17, "SL": 14, "SS": 14,
    "OB": 11, "AT": 11, "UC": 7, "AE": 6, "UR": 6, "OF": 5, "OL": 5, "OD": 2,
    "AS": 1,
}
VM_COUNTS_1 = {1: 2628, -1: 188, 2: 73, 3: 59, 6: 10, 16: 4, 4: 10, 9: 1}

# The last element of each group in our edition.
LAST_ELEMENT = {
    0x0008: 0x9460, 0x0012: 0x0087, 0x0014: 0x511F, 0x0018: 0xA003,
    0x0020: 0x9536, 0x0022: 0x1658, 0x0024: 0x0344, 0x0028: 0x9537,
    0x0040: 0xE031, 0x0046: 0x0253, 0x0048: 0x0301, 0x0066: 0x0134,
    0x0068: 0x6620, 0x0070: 0x1B14,
}

# Multi-energy CT came after our edition.
MULTI_ENERGY_CT = (0x00189361, 0x001893FF)

# Rows of the covered groups that the packaged edition has and ours has not
# yet. Each family came with one later change of the registry.
NEWER_ROWS = {
    # Blank placeholders the registry added for formerly used tags.
    0x00080202: "retired placeholder",
    0x00189445: "retired placeholder",
    0x00280020: "retired placeholder",
    # Identification of the department type and of transfer syntaxes on offer.
    0x00081041: "department type codes",
    0x00083002: "available transfer syntaxes",
    # Industrial radiography calibration notes.
    0x00143100: "correction technique notes",
    0x00143101: "correction technique notes",
    # X-ray angiography and fluoroscopy acquisition details.
    0x0018100B: "device class",
    0x00181161: "filter types",
    0x001811A5: "mammography compression",
    **{t: "XA/XRF acquisition details" for t in range(0x001811B1, 0x001811C2)},
    0x00181203: "calibration date-time",
    **{t: "detector outline" for t in range(0x00181630, 0x00181639)},
    0x00185011: "transducer identification",
    0x00186070: "active image area overlay",
    # Toric intraocular lens calculations.
    0x00221036: "intraocular lens calculations",
    **{t: "intraocular lens calculations" for t in range(0x00221045, 0x0022104C)},
    **{t: "intraocular lens calculation comments" for t in range(0x0022112A, 0x0022112D)},
    # Reason for visit and requested laterality.
    **{t: "reason for visit" for t in range(0x00321065, 0x00321068)},
    # Waveform multiplex group identification and channel impedance.
    **{t: "waveform impedance" for t in range(0x003A0310, 0x003A0317)},
    # Whole slide frame types, step expiration, observation start and
    # tabulated SR values.
    0x00400710: "whole slide frame type",
    0x00404008: "procedure step expiration",
    0x0040A033: "observation start",
    **{t: "tabulated values" for t in range(0x0040A801, 0x0040A809)},
    0x00420015: "encapsulated document length",
    # Corneal measurements.
    0x00460047: "cornea measurements",
    **{t: "cornea measurements" for t in range(0x00460110, 0x00460119)},
    0x00500021: "long device description",
    0x00620013: "segments overlap",
    0x00660022: "double point coordinates",
}

# Rows the packaged edition retired after ours.
NOT_RETIRED_1 = {0x00181141, 0x00181146, 0x0040A090, 0x00480200, 0x00480201, 0x00480202}

# Multiplicities of our edition where the packaged one differs.
VM_OVERRIDES = {
    0x00281200: 1,  # "1-n or 1": the last one
    0x00283006: 1,  # "1-n or 1": the last one
    0x00189938: 1,
    0x00189939: 1,
    0x0018993A: 1,
}

# Names of our edition where the packaged one writes them in ASCII.
NAME_OVERRIDES = {
    0x00181153: "Exposure in \u00b5As",
    0x00188150: "Exposure Time in \u00b5S",
    0x00188151: "X-Ray Tube Current in \u00b5A",
    0x0072000A: "Hanging Protocol Creation Date\u200bTime",
}

TELLING_ROWS_1 = {
    0x00080001: ("UL", 1, True), 0x00080005: ("CS", -1, False),
    0x00080008: ("CS", -1, False), 0x00089007: ("CS", 4, False),
    0x00101010: ("AS", 1, False), 0x00101000: ("LO", -1, True),
    0x00181149: ("IS", 2, False), 0x00181310: ("US", 4, False),
    0x00200032: ("DS", 3, False), 0x00200037: ("DS", 6, False),
    0x00209309: ("FD", 16, False), 0x00280030: ("DS", 2, False),
    0x00281050: ("DS", -1, False), 0x00287FE0: ("UR", 1, False),
    0x006864D0: ("FD", 9, False), 0x00080024: ("DA", 1, True),
    0x00080025: ("DA", 1, True), 0x00080055: ("AE", 1, False),
    0x0070030B: ("FD", 16, False), 0x0020930A: ("FD", 16, False),
    0x00289520: ("DS", 16, False), 0x00409216: ("US", 1, False),
    0x00603004: ("US", 1, False), 0x00280106: ("US", 1, False),
    0x00280120: ("US", 1, False), 0x00283002: ("US", 3, False),
    0x00281101: ("US", 3, False), 0x00283006: ("US", 1, False),
    0x00281200: ("US", 1, True), 0x00143050: ("OB", 1, False),
    0x00143070: ("OB", 1, False), 0x00280800: ("CS", -1, True),
    0x00280802: ("US", 1, True), 0x00280803: ("AT", -1, True),
    0x00280804: ("US", 1, True), 0x00280808: ("AT", -1, True),
}

# Rows that our edition lists (checked to be present).
PRESENT_1 = [
    0x00080109, 0x0008010A, 0x0008010E, 0x00080220, 0x00080221, 0x00080222,
    0x00189947, 0x00480301, 0x00620020, 0x00620021, 0x00660133, 0x00660134,
    0x00701B11, 0x00701B12, 0x00701B13, 0x00701B14,
]

# ---------------------------------------------------------------------------
# Our edition, the second table: exact keys (element numbers per group).

KEYS_2 = {
    0x0072: """
        0002 0004 0006 0008 000A 000C 000E 0010 0012 0014 0020 0022 0024 0026
        0028 0030 0032 0034 0038 003A 003C 003E 0040 0050 0052 0054 0056 005E
        005F 0060 0061 0062 0063 0064 0065 0066 0067 0068 0069 006A 006B 006C
        006D 006E 006F 0070 0071 0072 0073 0074 0075 0076 0078 007A 007C 007E
        007F 0080 0100 0102 0104 0106 0108 010A 010C 010E 0200 0202 0203 0204
        0206 0208 0210 0212 0214 0216 0218 0300 0302 0304 0306 0308 0310 0312
        0314 0316 0318 0320 0330 0400 0402 0404 0406 0420 0421 0422 0424 0427
        0430 0432 0434 0500 0510 0512 0514 0516 0520 0600 0602 0604 0700 0702
        0704 0705 0706 0710 0712 0714 0716 0717 0718""",
    0x0074: """
        0120 0121 1000 1002 1004 1006 1007 1008 100A 100C 100E 1020 1022 1024
        1025 1026 1027 1028 102A 102B 102C 102D 1030 1032 1034 1036 1038 103A
        1040 1042 1044 1046 1048 104A 104C 104E 1050 1052 1054 1056 1057 1200
        1202 1204 1210 1212 1216 1220 1222 1224 1230 1234 1236 1238 1242 1244
        1246 1324 1338 133A 1401 1402 1403 1404 1405 1406 1407 1408 1409 140A
        140B 140C 140D 140E""",
    0x0076: """
        0001 0003 0006 0008 000A 000C 000E 0010 0020 0030 0032 0034 0036 0038
        0040 0055 0060 0070 0080 0090 00A0 00B0 00C0""",
    0x0078: """
        0001 0010 0020 0024 0026 0028 002A 002E 0050 0060 0070 0090 00A0 00B0
        00B2 00B4 00B6 00B8""",
    0x0080: """
        0001 0002 0003 0004 0005 0006 0007 0008 0009 0010 0011 0012 0013""",
    0x0082: """
        0001 0003 0004 0005 0006 0007 0008 000A 000C 0010 0016 0017 0018 0019
        0021 0022 0023 0032 0033 0034 0035 0036 0037 0038""",
    0x0088: """
        0130 0140 0200 0904 0906 0910 0912""",
    0x0100: """
        0410 0420 0424 0426""",
    0x0400: """
        0005 0010 0015 0020 0100 0105 0110 0115 0120 0305 0310 0401 0402 0403
        0404 0500 0510 0520 0550 0561 0562 0563 0564 0565""",
    0x1000: """
        0000 0001 0002 0003 0004 0005""",
    0x1010: """
        0000""",
    0x2000: """
        0010 001E 0020 0030 0040 0050 0060 0061 0062 0063 0065 0067 0069 006A
        00A0 00A1 00A2 00A4 00A8 0500 0510""",
    0x2010: """
        0010 0030 0040 0050 0052 0054 0060 0080 00A6 00A7 00A8 00A9 0100 0110
        0120 0130 0140 0150 0152 0154 015E 0160 0376 0500 0510 0520""",
    0x2020: """
        0010 0020 0030 0040 0050 00A0 00A2 0110 0111 0130 0140""",
    0x2030: """
        0010 0020""",
    0x2040: """
        0010 0011 0020 0060 0070 0072 0074 0080 0082 0090 0100 0500""",
    0x2050: """
        0010 0020 0500""",
    0x2100: """
        0010 0020 0030 0040 0050 0070 0140 0160 0170 0500""",
    0x2110: """
        0010 0020 0030 0099""",
    0x2120: """
        0010 0050 0070""",
    0x2130: """
        0010 0015 0030 0040 0050 0060 0080 00A0 00C0""",
    0x2200: """
        0001 0002 0003 0004 0005 0006 0007 0008 0009 000A 000B 000C 000D 000E
        000F 0020""",
    0x3002: """
        0002 0003 0004 000A 000C 000D 000E 0010 0011 0012 0020 0022 0024 0026
        0028 0029 0030 0032 0034 0040 0041 0042 0050 0051 0052""",
    0x3004: """
        0001 0002 0004 0005 0006 0008 000A 000C 000E 0010 0012 0014 0040 0042
        0050 0052 0054 0056 0058 0060 0062 0070 0072 0074""",
    0x3006: """
        0002 0004 0006 0008 0009 0010 0012 0014 0016 0018 0020 0022 0024 0026
        0028 002A 002C 0030 0033 0036 0038 0039 0040 0042 0044 0045 0046 0048
        0049 0050 0080 0082 0084 0085 0086 0088 00A0 00A4 00A6 00B0 00B2 00B4
        00B6 00B7 00B8 00B9 00C0 00C2 00C4 00C6 00C8""",
    0x3008: """
        0010 0012 0014 0016 0020 0021 0022 0024 0025 002A 002B 002C 0030 0032
        0033 0036 0037 003A 003B 0040 0041 0042 0044 0045 0046 0047 0048 0050
        0052 0054 0056 005A 0060 0061 0062 0063 0064 0065 0066 0067 0068 006A
        0070 0072 0074 0076 0078 007A 0080 0082 0090 0092 00A0 00B0 00C0 00D0
        00E0 00F0 00F2 00F4 00F6 0100 0105 0110 0116 0120 0122 0130 0132 0134
        0136 0138 013A 013C 0140 0142 0150 0152 0160 0162 0164 0166 0168 0171
        0172 0173 0200 0202 0220 0223 0224 0230 0240 0250 0251""",
    0x300A: """
        0002 0003 0004 0006 0007 0009 000A 000B 000C 000E 0010 0012 0013 0014
        0015 0016 0018 001A 0020 0021 0022 0023 0025 0026 0027 0028 002A 002B
        002C 002D 0040 0042 0043 0044 0046 0048 004A 004B 004C 004E 004F 0050
        0051 0052 0053 0055 0070 0071 0072 0078 0079 007A 007B 0080 0082 0083
        0084 0086 0088 0089 008A 008B 008C 008D 008E 008F 0090 0091 0092 0093
        00A0 00A2 00A4 00B0 00B2 00B3 00B4 00B6 00B8 00BA 00BB 00BC 00BE 00C0
        00C2 00C3 00C4 00C5 00C6 00C7 00C8 00CA 00CC 00CE 00D0 00D1 00D2 00D3
        00D4 00D5 00D6 00D7 00D8 00D9 00DA 00DB 00DC 00DD 00DE 00E0 00E1 00E2
        00E3 00E4 00E5 00E6 00E7 00E8 00E9 00EA 00EB 00EC 00ED 00EE 00EF 00F0
        00F2 00F3 00F4 00F5 00F6 00F7 00F8 00F9 00FA 00FB 00FC 00FE 0100 0102
        0104 0106 0107 0108 0109 010A 010C 010E 0110 0111 0112 0114 0115 0116
        0118 011A 011C 011E 011F 0120 0121 0122 0123 0124 0125 0126 0128 0129
        012A 012C 012E 0130 0131 0132 0133 0134 0140 0142 0144 0146 0148 014A
        014C 014E 0150 0151 0152 0153 0154 0155 0180 0182 0183 0184 0190 0192
        0194 0196 0198 0199 019A 01A0 01A2 01A4 01A6 01A8 01B0 01B2 01B4 01B6
        01B8 01BA 01BC 01D0 01D2 01D4 01D6 0200 0202 0206 0210 0212 0214 0216
        0218 021A 021B 021C 0222 0224 0226 0228 0229 022A 022B 022C 022E 0230
        0232 0234 0236 0238 0240 0242 0244 0250 0260 0262 0263 0264 0266 026A
        026C 0271 0272 0273 0274 0280 0282 0284 0286 0288 028A 028C 0290 0291
        0292 0294 0296 0298 029C 029E 02A0 02A2 02A4 02B0 02B2 02B3 02B4 02B8
        02BA 02C8 02D0 02D2 02D4 02D6 02E0 02E1 02E2 02E3 02E4 02E5 02E6 02E7
        02E8 02EA 02EB 0302 0304 0306 0308 0309 030A 030C 030D 030F 0312 0314
        0316 0318 0320 0322 0330 0332 0334 0336 0338 033A 033C 0340 0342 0344
        0346 0348 034A 034C 0350 0352 0354 0355 0356 0358 035A 0360 0362 0364
        0366 0370 0372 0374 0380 0382 0384 0386 0388 038A 038F 0390 0391 0392
        0393 0394 0395 0396 0398 039A 03A0 03A2 03A4 03A6 03A8 03AA 03AC 0401
        0402 0410 0412 0420 0421 0422 0423 0424 0425 0431 0432 0433 0434 0435
        0436 0440 0441 0442 0443 0450 0451 0452 0453 0501 0502 0503 0504 0505
        0506 0507 0508 0509 0510 0511 0512""",
    0x300C: """
        0002 0004 0006 0007 0008 0009 000A 000C 000E 0020 0022 0040 0042 0050
        0051 0055 0060 006A 0080 00A0 00B0 00C0 00D0 00E0 00F0 00F2 00F4 00F6
        0100 0102 0104 0111 0112 0113""",
    0x300E: """
        0002 0004 0005 0008""",
    0x4000: """
        0010 4000""",
    0x4008: """
        0040 0042 0050 00FF 0100 0101 0102 0103 0108 0109 010A 010B 010C 0111
        0112 0113 0114 0115 0117 0118 0119 011A 0200 0202 0210 0212 0300 4000""",
    0x4010: """
        0001 0002 0004 1001 1004 1005 1006 1007 1008 1009 100A 1010 1011 1012
        1013 1014 1015 1016 1017 1018 1019 101A 101B 101C 101D 101E 101F 1020
        1021 1023 1024 1025 1026 1027 1028 1029 102A 102B 1031 1033 1034 1037
        1038 1039 103A 1041 1042 1043 1044 1045 1046 1047 1048 1051 1052 1053
        1054 1055 1056 1058 1059 1060 1061 1062 1064 1067 1068 1069 106C 106D
        106E 106F 1070 1071 1072 1073 1075 1076 1077 1078 1079 107A 107B 107C
        107D 107E""",
    0x4FFE: """
        0001""",
    0x5200: """
        9229 9230""",
    0x5400: """
        0100 0110 0112 1004 1006 100A 1010""",
    0x5600: """
        0010 0020""",
    0x7FE0: """
        0008 0009 0010 0020 0030 0040""",
    0xFFFA: """
        FFFA""",
    0xFFFC: """
        FFFC""",
}
KEYS_META = "0000 0001 0002 0003 0010 0012 0013 0016 0017 0018 0100 0102"
KEYS_DIRECTORY = "1130 1141 1142 1200 1202 1212 1220 1400 1410 1420 1430 1432 1500 1504 1510 1511 1512 151A 1600"

# Repeating groups, stored under their first group.
KEYS_REPEATING = {
    0x5000: """
        0005 0010 0020 0022 0030 0040 0103 0104 0105 0106 0110 0112 0114 1001
        2000 2002 2004 2006 2008 200A 200C 200E 2500 2600 2610 3000""",
    0x6000: """
        0010 0011 0012 0015 0022 0040 0045 0050 0051 0052 0060 0061 0062 0063
        0066 0068 0069 0100 0102 0110 0200 0800 0802 0803 0804 1001 1100 1101
        1102 1103 1200 1201 1202 1203 1301 1302 1303 1500 3000 4000""",
    0x7F00: """
        0010 0011 0020 0030 0040""",
}
# The overlay attributes still in use; every other repeating entry is retired.
OVERLAY_IN_USE = "0010 0011 0015 0022 0040 0045 0050 0051 0100 0102 1001 1301 1302 1303 1500 3000"

# Retired main-table entries of the second table.
RETIRED_2 = {
    0x0074: "1024 1038 103A 1220 1222",
    0x0088: "0904 0906 0910 0912",
    0x1000: "0000 0001 0002 0003 0004 0005",
    0x1010: "0000",
    0x2000: "0062 0063 0065 0067 0069 006A 0510",
    0x2020: "0130 0140",
    0x2040: "0010 0011 0020 0060 0070 0072 0074 0080 0082 0090 0100 0500",
    0x2100: "0010 0500",
    0x2110: "0099",
    0x2120: "0010 0050 0070",
    0x2130: "0010 0015 0030 0040 0050 0060 0080 00A0 00C0",
    0x3006: "00B9 00C0 00C2 00C4",
    0x300A: "008D 008E 008F",
    0x4000: "0010 4000",
    0x4008: """0040 0042 0050 00FF 0100 0101 0102 0103 0108 0109 010A 010B 010C 0111
        0112 0113 0114 0115 0117 0118 0119 011A 0200 0202 0210 0212 0300 4000""",
    0x7FE0: "0020 0030 0040",
    0x0004: "1504 1600",
}

# The command fields that are not retired, as the DIMSE layer names them.
COMMAND_GROUP = [
    (0x00000000, "Command Group Length", "UL", 1),
    (0x00000002, "Affected SOP Class UID", "UI", 1),
    (0x00000003, "Requested SOP Class UID", "UI", 1),
    (0x00000100, "Command Field", "US", 1),
    (0x00000110, "Message ID", "US", 1),
    (0x00000120, "Message ID Being Responded To", "US", 1),
    (0x00000600, "Move Destination", "AE", 1),
    (0x00000700, "Priority", "US", 1),
    (0x00000800, "Command Data Set Type", "US", 1),
    (0x00000900, "Status", "US", 1),
    (0x00000901, "Offending Element", "AT", -1),
    (0x00000902, "Error Comment", "LO", 1),
    (0x00000903, "Error ID", "US", 1),
    (0x00001000, "Affected SOP Instance UID", "UI", 1),
    (0x00001001, "Requested SOP Instance UID", "UI", 1),
    (0x00001002, "Event Type ID", "US", 1),
    (0x00001005, "Attribute Identifier List", "AT", -1),
    (0x00001008, "Action Type ID", "US", 1),
    (0x00001020, "Number of Remaining Sub-operations", "US", 1),
    (0x00001021, "Number of Completed Sub-operations", "US", 1),
    (0x00001022, "Number of Failed Sub-operations", "US", 1),
    (0x00001023, "Number of Warning Sub-operations", "US", 1),
    (0x00001030, "Move Originator Application Entity Title", "AE", 1),
    (0x00001031, "Move Originator Message ID", "US", 1),
]

TELLING_ROWS_2 = {
    0x60000010: ("US", 1, False), 0x10000000: ("US", 3, True),
    0x7FE00010: ("OB", 1, False), 0x00000000: ("UL", 1, False),
    0x00020000: ("UL", 1, False), 0x00020001: ("OB", 1, False),
    0x00020002: ("UI", 1, False), 0x00020003: ("UI", 1, False),
    0x00020010: ("UI", 1, False), 0x00020012: ("UI", 1, False),
    0x00020013: ("SH", 1, False), 0x60003000: ("OB", 1, False),
    0x54000110: ("OB", 1, False), 0x54000112: ("OB", 1, False),
    0x5400100A: ("OB", 1, False), 0x54001010: ("OB", 1, False),
    0x5000200C: ("OB", 1, True), 0x50003000: ("OB", 1, True),
    0x7F000010: ("OB", 1, True), 0x0072006D: ("UN", 1, False),
    0x300600C6: ("DS", 16, False), 0x00880912: ("LO", 32, True),
    0x20400011: ("US", 99, True), 0x00041141: ("CS", 8, False),
    0x00041500: ("CS", 8, False), 0x0004151A: ("UI", -1, False),
    0x00720052: ("AT", -1, False), 0x30040014: ("CS", 3, False),
}

# Tags the tables leave out that code still names: the item and delimitation
# tags of sequences and encapsulated pixel data, and Encapsulated Document
# Length, newer than our edition, which the PDF answers read.
EXTRA_TAG_CONSTANTS = [0xFFFEE000, 0xFFFEE00D, 0xFFFEE0DD, 0x00420015]

# The server's own private attribute, which no registry names: the ID of the
# patient's PATIENTS row, carried in the archive's query keys and answers.
SERVER_TAG_CONSTANTS = [("ServerPatientID", 0x71110020)]

# Words a keyword cannot be in C++ (none of the registry's is, but a newer
# edition must not slip one in).
CPP_RESERVED = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "concept", "const", "consteval", "constexpr", "constinit", "continue", "default", "delete", "do",
    "double", "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend",
    "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "not", "nullptr",
    "operator", "or", "private", "protected", "public", "register", "requires", "return", "short",
    "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true", "try",
    "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "xor",
}

# DCMTK's pseudo VRs.
DCMTK_PSEUDO_VR = {"xs": "US", "ox": "OB", "px": "OB", "lt": "US", "up": "UL"}

# Order of the server's VR enumeration (the C++ names are VR_ + the text).
VALUE_REPS = ["AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
              "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
              "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "XS"]


class Row:
    """One entry; src_vr and src_vm keep the registry's texts for the report."""
    __slots__ = ("tag", "name", "vr", "vm", "repeating", "retired", "src_vr", "src_vm", "keyword")

    def __init__(self, tag, name, src_vr, src_vm, repeating, retired, keyword):
        self.tag, self.name, self.keyword = tag, name, keyword
        self.src_vr, self.src_vm = src_vr, src_vm
        self.vr, self.vm = first_vr(src_vr), upper_vm(src_vm)
        self.repeating, self.retired = repeating, retired


def elements(text):
    return [int(e, 16) for e in text.split()]


def first_vr(vr):
    return vr.split(" or ")[0].strip()


def upper_vm(vm):
    vm = vm.split(" or ")[-1].strip()
    if vm.endswith("n"):
        return -1
    return int(vm.split("-")[-1])


def tag_text(tag):
    return "(%04X,%04X)" % (tag >> 16, tag & 0xFFFF)


class Report:
    def __init__(self):
        self.sections = {}

    def add(self, section, line):
        self.sections.setdefault(section, []).append(line)


def describe(tag, vr, vm, name, retired):
    return "%s %s %s %s%s" % (tag_text(tag), vr, vm, name or "(no name)", " RET" if retired else "")


def build_table1(report):
    rows = {}
    for tag, (vr, vm, name, ret, kw) in sorted(DicomDictionary.items()):
        group, element = tag >> 16, tag & 0xFFFF
        if group < 0x0008 or group > 0x0070 or group & 1:
            continue
        info = describe(tag, vr, vm, name, ret)
        if group not in GROUP_COUNTS_1:
            report.add("Table 1: groups newer than our edition", info)
            continue
        if first_vr(vr) in ("OV", "SV", "UV") or vr in ("OV", "SV", "UV"):
            report.add("Table 1: attributes of the VRs OV, SV and UV", info)
            continue
        if MULTI_ENERGY_CT[0] <= tag <= MULTI_ENERGY_CT[1]:
            report.add("Table 1: multi-energy CT attributes", info)
            continue
        if group in LAST_ELEMENT and element > LAST_ELEMENT[group]:
            report.add("Table 1: after the last entry of the group in our edition", info)
            continue
        if tag in NEWER_ROWS:
            report.add("Table 1: newer rows of the covered groups", "%s: %s" % (info, NEWER_ROWS[tag]))
            continue
        rows[tag] = Row(tag, name, vr, vm, False, bool(ret), kw)

    # Repeating elements of groups 0020 and 0028.
    vr, vm, name, ret, kw = RepeatersDictionary["002031xx"]
    rows[0x00203100] = Row(0x00203100, name, vr, vm, True, bool(ret), kw)
    for key, element in (("002808x0", 0x0800), ("002808x2", 0x0802), ("002808x3", 0x0803),
                         ("002808x4", 0x0804), ("002808x8", 0x0808)):
        vr, vm, name, ret, kw = RepeatersDictionary[key]
        rows[0x00280000 | element] = Row(0x00280000 | element, name, vr, vm, False, bool(ret), kw)
    for key in ("002804x0", "002804x1", "002804x2", "002804x3"):
        vr, vm, name, ret, _ = RepeatersDictionary[key]
        report.add("Table 1: repeating elements without an entry", "(0028,%s) %s %s %s" % (key[4:].upper(), vr, vm, name))
    return rows


def build_table2(report):
    rows = {}

    def from_registry(tag, source_key, repeating):
        if source_key is None:
            vr, vm, name, ret, kw = DicomDictionary[tag]
        else:
            vr, vm, name, ret, kw = RepeatersDictionary[source_key]
        rows[tag] = Row(tag, name, vr, vm, repeating, bool(ret), kw)

    for group, text in KEYS_2.items():
        for element in elements(text):
            tag = (group << 16) | element
            if group == 0x1000:
                from_registry(tag, "1000xxx%X" % element, False)
            elif group == 0x1010:
                from_registry(tag, "1010xxxx", False)
            else:
                from_registry(tag, None, False)
    for element in elements(KEYS_META):
        from_registry(0x00020000 | element, None, False)
    for element in elements(KEYS_DIRECTORY):
        from_registry(0x00040000 | element, None, False)
    for tag, name, vr, vm in COMMAND_GROUP:
        rows[tag] = Row(tag, name, vr, "%d" % vm if vm > 0 else "1-n", False, False, DicomDictionary[tag][4])
    for group, text in KEYS_REPEATING.items():
        for element in elements(text):
            tag = (group << 16) | element
            from_registry(tag, "%02Xxx%04X" % (group >> 8, element), True)

    # Retired flags of our edition.
    retired = {(g << 16) | e for g, text in RETIRED_2.items() for e in elements(text)}
    in_use = {0x60000000 | e for e in elements(OVERLAY_IN_USE)}
    for row in rows.values():
        if row.repeating:
            want = row.tag not in in_use
        elif row.tag >> 16 == 0x0000:
            want = False
        else:
            want = row.tag in retired
        if want != row.retired:
            report.add("Table 2: retired flag of our edition",
                       "%s %s: %s" % (tag_text(row.tag), row.name, "retired" if want else "not retired"))
            row.retired = want

    # What the packaged registry has in these groups and our edition has not.
    listed = set(rows)
    for tag, (vr, vm, name, ret, _kw) in sorted(DicomDictionary.items()):
        group = tag >> 16
        if tag in listed or (0x0008 <= group <= 0x0070) or group & 1:
            continue
        if group in (0x0000, 0x0002, 0x0004) or group >= 0x0072:
            report.add("Table 2: rows outside the key lists of our edition", describe(tag, vr, vm, name, ret))
    return rows


def apply_overrides(rows1, rows2, report):
    for tag in sorted(NOT_RETIRED_1):
        row = rows1[tag]
        assert row.retired, tag_text(tag)
        row.retired = False
        report.add("Changed rows", "%s %s: not retired in our edition" % (tag_text(tag), row.name))
    for tag, vm in sorted(VM_OVERRIDES.items()):
        row = rows1[tag]
        report.add("Changed rows", "%s %s: VM %d (packaged: %s)" % (tag_text(tag), row.name, vm, row.src_vm))
        row.vm = vm
    for tag, name in sorted(NAME_OVERRIDES.items()):
        row = rows1.get(tag) or rows2[tag]
        report.add("Changed rows", "%s name %r (packaged: %r)" % (tag_text(tag), name, row.name))
        row.name = name
    for rows, title in ((rows1, "Table 1"), (rows2, "Table 2")):
        for row in sorted(rows.values(), key=lambda r: r.tag):
            if " or " in row.src_vr:
                report.add("%s: first VR of a choice" % title,
                           "%s %s: %s of %s" % (tag_text(row.tag), row.name, row.vr, row.src_vr))
            if " or " in row.src_vm:
                report.add("%s: last VM of a choice" % title,
                           "%s %s: %d of %s" % (tag_text(row.tag), row.name, row.vm, row.src_vm))


def check(rows1, rows2):
    errors = []
    main1 = [r for r in rows1.values() if not r.repeating]
    rep1 = [r for r in rows1.values() if r.repeating]
    if (len(main1), len(rep1)) != (2972, 1):
        errors.append("table 1 holds %d + %d entries" % (len(main1), len(rep1)))
    per_group = Counter(r.tag >> 16 for r in rows1.values())
    retired = Counter(r.tag >> 16 for r in rows1.values() if r.retired)
    for group, (count, ret) in GROUP_COUNTS_1.items():
        if (per_group[group], retired[group]) != (count, ret):
            errors.append("group %04X: %d (%d) entries, want %d (%d)" % (group, per_group[group], retired[group], count, ret))
    if Counter(r.vr for r in rows1.values()) != Counter(VR_COUNTS_1):
        errors.append("table 1 VR counts %s" % dict(Counter(r.vr for r in rows1.values()) - Counter(VR_COUNTS_1)))
    if Counter(r.vm for r in rows1.values()) != Counter(VM_COUNTS_1):
        errors.append("table 1 VM counts %s" % dict(Counter(r.vm for r in rows1.values())))
    for tag, want in TELLING_ROWS_1.items():
        row = rows1.get(tag)
        if row is None or (row.vr, row.vm, row.retired) != want:
            errors.append("table 1 row %s" % tag_text(tag))
    for tag in PRESENT_1:
        if tag not in rows1:
            errors.append("table 1 lacks %s" % tag_text(tag))

    main2 = [r for r in rows2.values() if not r.repeating]
    rep2 = [r for r in rows2.values() if r.repeating]
    if (len(main2), len(rep2)) != (1255, 71):
        errors.append("table 2 holds %d + %d entries" % (len(main2), len(rep2)))
    if sum(r.retired for r in main2) != 94 or sum(r.retired for r in rep2) != 55:
        errors.append("table 2 retired counts")
    for tag, want in TELLING_ROWS_2.items():
        row = rows2.get(tag)
        if row is None or (row.vr, row.vm, row.retired) != want:
            errors.append("table 2 row %s: %s" % (tag_text(tag), row and (row.vr, row.vm, row.retired)))
    for rows in (rows1, rows2):
        for row in rows.values():
            if row.vr not in VALUE_REPS or row.vr == "XS":
                errors.append("VR %s of %s" % (row.vr, tag_text(row.tag)))
            if row.vr == "UN" and row.tag != 0x0072006D:
                errors.append("VR UN of %s" % tag_text(row.tag))
    if set(rows1) & set(rows2):
        errors.append("the tables share keys")
    if rows2[0x0072000A].name.encode() != b"Hanging Protocol Creation Date\xe2\x80\x8bTime":
        errors.append("name of (0072,000A)")
    return errors


def read_dcmtk():
    """DCMTK's rows as (group low, group high, element low, element high, VR)."""
    entries = []
    with open(DCMTK_DIC, encoding="latin-1") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            m = re.match(r"\(([0-9A-Fa-f]{4})(?:-([0-9A-Fa-f]{4}))?,([0-9A-Fa-f]{4})(?:-([0-9A-Fa-f]{4}))?\)$", fields[0])
            if not m:
                continue
            g0 = int(m.group(1), 16)
            g1 = int(m.group(2), 16) if m.group(2) else g0
            e0 = int(m.group(3), 16)
            e1 = int(m.group(4), 16) if m.group(4) else e0
            vr = DCMTK_PSEUDO_VR.get(fields[1], fields[1])
            entries.append((g0, g1, e0, e1, vr))
    exact = {}
    ranges = []
    for g0, g1, e0, e1, vr in entries:
        if g0 == g1 and e0 == e1:
            exact[(g0 << 16) | e0] = vr
        else:
            ranges.append((g0, g1, e0, e1, vr))
    return exact, ranges


def cross_check(rows1, rows2, report):
    if not os.path.exists(DCMTK_DIC):
        report.add("Comparison with DCMTK's dicom.dic", "dicom.dic not found; no comparison made")
        return
    exact, ranges = read_dcmtk()
    for rows in (rows1, rows2):
        for row in sorted(rows.values(), key=lambda r: r.tag):
            vr = exact.get(row.tag)
            if vr is None:
                g, e = row.tag >> 16, row.tag & 0xFFFF
                for g0, g1, e0, e1, rvr in ranges:
                    if g0 <= g <= g1 and e0 <= e <= e1:
                        vr = rvr
                        break
            if vr is None:
                report.add("Comparison with DCMTK's dicom.dic",
                           "%s %s %s: no row in dicom.dic" % (tag_text(row.tag), row.vr, row.name))
            elif vr != row.vr:
                report.add("Comparison with DCMTK's dicom.dic",
                           "%s %s: ours %s, dicom.dic %s" % (tag_text(row.tag), row.name, row.vr, vr))


def cpp_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            # Octal escapes of the UTF-8 bytes, ended by a string break so that
            # a following digit is not read as part of the escape.
            out.append("".join("\\%03o" % b for b in ch.encode("utf-8")) + '" "')
    return '"' + "".join(out) + '"'


def write_table(path, number, rows, description):
    lines = [
        "// Generated by tools/gen_dicom_dictionary.py; do not edit by hand.",
        "// %s" % description,
        "#include \"dicom/dictionary/detail/DictionaryTables.h\"",
        "",
        "namespace dictionary::detail {",
        "",
        "namespace {",
        "",
        "// One row per line, as the generator writes them (the check compares",
        "// the files byte for byte).",
        "// clang-format off",
        "constexpr TDictionaryRow kRows[] = {",
    ]
    for row in sorted(rows.values(), key=lambda r: (r.repeating, r.tag)):
        lines.append("    {0x%08X, %s, VR_%s, %d, %s, %s}," % (
            row.tag, cpp_string(row.name), row.vr, row.vm,
            "true" if row.repeating else "false", "true" if row.retired else "false"))
    lines += [
        "};",
        "// clang-format on",
        "",
        "}  // namespace",
        "",
        "std::span<const TDictionaryRow> DictionaryTable%d() { return kRows; }" % number,
        "",
        "}  // namespace dictionary::detail",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def tag_constants(rows1, rows2, report):
    """(keyword, tag) of every row that has a keyword, in tag order; the rows
    without one go to the report."""
    constants = []
    for row in sorted(list(rows1.values()) + list(rows2.values()), key=lambda r: r.tag):
        if row.keyword:
            constants.append((row.keyword, row.tag))
        else:
            report.add("Rows without a keyword (no tag constant)",
                       "%s %s" % (tag_text(row.tag), row.name or "(no name)"))
    for tag in EXTRA_TAG_CONSTANTS:
        constants.append((DicomDictionary[tag][4], tag))
    constants += SERVER_TAG_CONSTANTS
    errors = []
    seen = Counter(keyword for keyword, _tag in constants)
    folded = Counter(keyword.lower() for keyword, _tag in constants)
    for keyword, count in folded.items():
        if count > 1:
            errors.append("keyword %s names %d tags without regard to letter case" % (keyword, count))
    for keyword, count in seen.items():
        if count > 1:
            errors.append("keyword %s names %d tags" % (keyword, count))
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", keyword) or keyword in CPP_RESERVED:
            errors.append("keyword %r is no C++ name" % keyword)
    return constants, errors


def write_tags(path, constants):
    lines = [
        "// Generated by tools/gen_dicom_dictionary.py; do not edit by hand.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "/// The tags of the built-in data dictionary by their registry keyword:",
        "/// tags::PatientID is (0010,0020). A repeating group's attributes (curves",
        "/// 50xx, overlays 60xx, variable pixel data 7Fxx) are named by their first",
        "/// group, tags::OverlayData is (6000,3000); the source image IDs (0020,31xx)",
        "/// by (0020,3100). Retired attributes keep their constant. The item and",
        "/// delimitation tags and Encapsulated Document Length, which the",
        "/// dictionary has no entry for, are here too,",
        "/// and the server's own private (7111,0020), tags::ServerPatientID: the ID",
        "/// of the patient's PATIENTS row in the archive's query keys and answers.",
        "namespace tags {",
        "",
    ]
    for keyword, tag in constants:
        lines.append("inline constexpr std::uint32_t %s = 0x%08X;" % (keyword, tag))
    lines += [
        "",
        "}  // namespace tags",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def keyword_rows(constants):
    """The registry keywords and their tags, sorted as the look-up searches
    them: by the keyword without regard to letter case (clients write
    "patientname" as well)."""
    rows = [(k, t) for k, t in constants if (k, t) not in SERVER_TAG_CONSTANTS]
    return sorted(rows, key=lambda r: (r[0].lower(), r[0]))


def write_keywords(path, constants):
    lines = [
        "// Generated by tools/gen_dicom_dictionary.py; do not edit by hand.",
        "// The registry keyword of each tag, sorted by the keyword in lower case.",
        "#include \"dicom/dictionary/detail/DictionaryTables.h\"",
        "",
        "namespace dictionary::detail {",
        "",
        "namespace {",
        "",
        "// clang-format off",
        "constexpr TKeywordRow kRows[] = {",
    ]
    for keyword, tag in keyword_rows(constants):
        lines.append("    {\"%s\", 0x%08X}," % (keyword, tag))
    lines += [
        "};",
        "// clang-format on",
        "",
        "}  // namespace",
        "",
        "std::span<const TKeywordRow> DictionaryKeywords() { return kRows; }",
        "",
        "}  // namespace dictionary::detail",
        "",
    ]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_report(path, report, rows1, rows2):
    lines = [
        "# Built-in data dictionary: rows left out or changed",
        "",
        "Generated by tools/gen_dicom_dictionary.py from python3-pydicom %s and compared with "
        "DCMTK's dicom.dic. The packaged registry is of a newer edition than the server's "
        "dictionary; every row of it that the tables leave out or change is listed here." % pydicom.__version__,
        "",
        "Table 1 (groups 0008 to 0070): %d entries, %d of them repeating. "
        "Table 2 (groups 0072 to FFFC, 0002, 0004, 0000 and the repeating groups): %d entries, %d of them repeating."
        % (len(rows1), sum(r.repeating for r in rows1.values()), len(rows2), sum(r.repeating for r in rows2.values())),
        "",
    ]
    for section, entries in report.sections.items():
        lines.append("## %s (%d)" % (section, len(entries)))
        lines.append("")
        lines += ["- " + e for e in entries]
        lines.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def generate(out_root):
    report = Report()
    rows1 = build_table1(report)
    rows2 = build_table2(report)
    apply_overrides(rows1, rows2, report)
    errors = check(rows1, rows2)
    if errors:
        for e in errors:
            print("gen_dicom_dictionary: " + e, file=sys.stderr)
        sys.exit(2)
    constants, errors = tag_constants(rows1, rows2, report)
    if errors:
        for e in errors:
            print("gen_dicom_dictionary: " + e, file=sys.stderr)
        sys.exit(2)
    cross_check(rows1, rows2, report)
    for rel in (OUT_TABLE1, OUT_TABLE2, OUT_TAGS, OUT_KEYWORDS, OUT_REPORT):
        os.makedirs(os.path.dirname(os.path.join(out_root, rel)), exist_ok=True)
    write_table(os.path.join(out_root, OUT_TABLE1), 1, rows1,
                "Data dictionary entries of groups 0008 to 0070.")
    write_table(os.path.join(out_root, OUT_TABLE2), 2, rows2,
                "Data dictionary entries of groups 0072 to FFFC, 0002, 0004, 0000 and the repeating groups.")
    write_tags(os.path.join(out_root, OUT_TAGS), constants)
    write_keywords(os.path.join(out_root, OUT_KEYWORDS), constants)
    write_report(os.path.join(out_root, OUT_REPORT), report, rows1, rows2)
    return rows1, rows2


def print_counts(rows1, rows2):
    per_group = Counter(r.tag >> 16 for r in rows1.values())
    retired = Counter(r.tag >> 16 for r in rows1.values() if r.retired)
    print("Table 1, entries (retired) per group:")
    for group in sorted(per_group):
        print("  %04X %4d (%d)" % (group, per_group[group], retired[group]))
    main1 = sum(not r.repeating for r in rows1.values())
    print("  total %d + %d" % (main1, len(rows1) - main1))
    main2 = sum(not r.repeating for r in rows2.values())
    print("Table 2: %d + %d" % (main2, len(rows2) - main2))


def main():
    parser = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    parser.add_argument("--check", action="store_true",
                        help="regenerate into a temporary folder and compare with the committed files")
    args = parser.parse_args()
    if not args.check:
        rows1, rows2 = generate(ROOT)
        print_counts(rows1, rows2)
        return 0
    tmp = tempfile.mkdtemp(prefix="dicdict-")
    try:
        rows1, rows2 = generate(tmp)
        different = False
        for rel in (OUT_TABLE1, OUT_TABLE2, OUT_TAGS, OUT_KEYWORDS, OUT_REPORT):
            with open(os.path.join(tmp, rel), encoding="utf-8") as f:
                fresh = f.read().splitlines(keepends=True)
            try:
                with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
                    committed = f.read().splitlines(keepends=True)
            except FileNotFoundError:
                committed = []
            if fresh != committed:
                different = True
                sys.stdout.writelines(difflib.unified_diff(committed, fresh, rel, rel + " (generated)", n=1))
        print_counts(rows1, rows2)
        if different:
            print("gen_dicom_dictionary: the committed files differ from the generated ones")
            return 1
        print("gen_dicom_dictionary: the committed files are up to date")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
