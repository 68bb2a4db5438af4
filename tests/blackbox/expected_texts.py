"""The texts of the messages the programs show, byte for byte as they reach
standard output or standard error (each line ended by CR LF), written out
once for every test module. A message with inserts is a function of them."""

CRLF = b"\r\n"


def first_line(text):
    """The first line of a message, without its line break."""
    return text.split(CRLF)[0]


M2 = b"The system cannot find the file specified.\r\n"
M3 = b"The system cannot find the path specified.\r\n"
M8 = (b"There is not enough storage available to\r\n"
      b"process this command. All available storage is in use.\r\n")
M15 = b"The system cannot find the drive specified.\r\n"
M30 = b"The system cannot read from the specified device.\r\n"
M1001 = b"A parameter on the command line is not valid.\r\n"
M1036 = b"The system cannot accept the date entered.\r\n"
M1044 = b"The system cannot accept the time entered.\r\n"
M1069 = b"UNC path names are not supported by this command.\r\n"
M1210 = (b"The process cannot be completed. You are using an\r\n"
         b"incorrect version of the operating system.\r\n")
M1390 = b"The program ended prior to completion.\r\n"
M1667 = b"No source drive was specified.\r\n"
M1668 = b"No target drive was specified.\r\n"
M1671 = b"The source and target drives entered are the same.\r\n"
M1677 = b"The system cannot open the logfile.\r\n"
M1688 = b"The file cannot be backed up at this time.\r\n"
M1693 = b"The last target disk was not finished:\r\nthe archive set on it is incomplete.\r\n"
M2056 = (b"Error VELDAR encountered an unexpected end of file\r\n"
         b"on the redirected input. The process has stopped.\r\n")
M2093 = b"The last file shown was not backed up.\r\n"
M2094 = b"Disk read error, program ended.\r\n"
M2095 = b"Disk write error, program ended.\r\n"


def m1686(drive=b"A"):
    return (b"Insert a veldar source diskette in " + drive + b":\r\n\r\n"
            b"Press Enter to continue or Ctrl+Break to cancel.\r\n")


def m1691_1692(drive):
    return (b"The last file was not backed up\r\nbecause the target hard disk is full.\r\n"
            b"Target hard disk " + drive + b": is full.\r\n")


def disk_number(n):
    """The disk number as the prompts show it: two digits below 100."""
    text = b"%03d" % n
    return text[1:] if n < 100 else text


def m19():
    return b"The drive is currently write-protected.\r\n"


def m21():
    return b"The drive is not ready.\r\n"


def m1669():
    return (b"The target disk cannot be used to append files because it\r\n"
            b"contains files from a previous version of VELDAR.\r\n")


def m1676():
    return b"The system cannot find the FORMAT utility.\r\n"


def m1679():
    return b"The last veldar target diskette\r\nwas not inserted.\r\n"


def m1680(path):
    return b"The VELDAR command is logging to file %s.\r\n" % path


def m1681(drive=b"A"):
    return (b"WARNING!  The files in root directory  \x07\x07\r\nof target drive " + drive +
            b": will be ERASED!\r\n\r\nPress Enter to continue or Ctrl+Break to cancel.\r\n")


def m1682(drive):
    return (b"Warning!  The files in the \\VELDAR directory\r\nof target drive " + drive +
            b": will be erased.\r\n\r\nPress Enter to continue or Ctrl+Break to cancel.\r\n")


def m1683(drive=b"A"):
    return b"The files are being backed up to drive " + drive + b".\r\n"


def m1684(n):
    return b"Diskette number " + disk_number(n) + b"\r\n"


def m1685():
    return b"The system cannot find any files to back up.\r\n"


def m1687(n, drive=b"A"):
    return b"Insert veldar diskette " + disk_number(n) + b" in drive " + drive + b":\r\n"


def m1689(drive=b"A"):
    return (b"Insert the last veldar diskette in drive " + drive +
            b":\r\n\r\nPress Enter to continue or Ctrl+Break to cancel.\r\n")


def m1690():
    return b"The target disk cannot be used\r\nto back up files.\r\n"
