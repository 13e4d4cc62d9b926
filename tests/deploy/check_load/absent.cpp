// A library that the check's machine lacks: built elsewhere, never beside the file that needs it.
extern "C" int vcaAbsentValue()
{
    return 1;
}
