import './fonts.css';
import './styles.css';
import { startPage } from './boot';

const container = document.getElementById('root');
if (container === null) throw new Error('the page has no #root element');
startPage(container, window.location.hash);
