"""Result codes shared with trvk and its platform services.

Every call in this package that can fail returns one of these numbers (0
for success) rather than raising: a bad frame from a peer or a runtime
folder that fails its checks is an answer, not an accident.
"""

noErr = 0
ioErr = -36
bdNamErr = -37
fnfErr = -43
paramErr = -50
memFullErr = -108
procNotFound = -600
errAECoercionFail = -1700
errAEDescNotFound = -1701
errAECorruptData = -1702
errAEEventNotHandled = -1708
errAEEventFailed = -10000
kRuntimeFolderNotTrusted = -10830
