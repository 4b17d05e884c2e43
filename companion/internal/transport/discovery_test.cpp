// Discovery tests come next.
