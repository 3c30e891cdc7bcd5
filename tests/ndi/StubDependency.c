// The library that the STUB_NEEDS flavour of the stub NDI library needs, kept out of its folder.
int stub_dependency(void)
{
    return 1;
}
